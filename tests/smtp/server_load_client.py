#!/usr/bin/python3
"""A loading client of the SMTP server's load tests, and the judge of the
queue it leaves.

  send PORT SESSIONS MESSAGES PREFIX ACKS
      SESSIONS connections to 127.0.0.1:PORT at once, each sending up to
      MESSAGES messages from sender@client.example to root@site-a.example
      through smtplib's own calls, without a greeting (MAIL, RCPT, DATA).
      Message k of session s has the Subject PREFIX-s-k and a body made
      from that Subject alone (body_of).  Each time DATA is answered 250 the
      Subject is appended to the file ACKS, one line in one write, so the
      file lists exactly the messages whose 250 reached the client.  A
      session ends at its first failure (the server gone); the program
      prints "done N" with the number acknowledged and exits 0.

  check ACKS < JSON
      JSON is tools/msgfile_reader.py --json over the queue's message
      files.  Every Subject in ACKS must be queued in a file whose sender,
      only recipient and body are those sent; a queued message that was
      not acknowledged may be there (the server was stopped before its
      250 went out).  Prints "acknowledged N queued M" and exits 0, or
      prints one line per fault and exits 1.
"""
import hashlib
import json
import os
import smtplib
import sys
import threading

SENDER = "sender@client.example"
RECIPIENT = "root@site-a.example"


def body_of(subject):
    """Between 1 and 320 lines of up to 120 bytes, some starting with a
    dot, all fixed by the subject."""
    seed = hashlib.sha256(subject.encode()).digest()
    lines = []
    for k in range(1 + (seed[0] * 256 + seed[1]) % 320):
        width = (seed[k % 32] * (k + 1)) % 120
        line = ("%s line %d " % (subject, k)).ljust(width, "abcdefghij"[k % 10])
        lines.append(("." if k % 17 == 3 else "") + line)
    return "".join(line + "\r\n" for line in lines)


def message_of(subject):
    return ("From: %s\r\nTo: %s\r\nSubject: %s\r\nMessage-ID: <%s@client.example>\r\n\r\n"
            % (SENDER, RECIPIENT, subject, subject) + body_of(subject)).encode("ascii")


def session(port, s, messages, prefix, acks, counts):
    try:
        client = smtplib.SMTP(timeout=30)
        client.connect("127.0.0.1", port)
        for k in range(messages):
            subject = "%s-%d-%d" % (prefix, s, k)
            for step, call in (("mail", lambda: client.mail(SENDER)), ("rcpt", lambda: client.rcpt(RECIPIENT)),
                               ("data", lambda: client.data(message_of(subject)))):
                code, text = call()
                if code != 250:
                    print("session %d: %s %d %s" % (s, step, code, text.decode("latin-1")), flush=True)
                    return
            os.write(acks, (subject + "\n").encode())
            counts[s] += 1
        client.quit()
    except (OSError, smtplib.SMTPException) as e:
        print("session %d: %r" % (s, e), flush=True)


def send(port, sessions, messages, prefix, acks_path):
    acks = os.open(acks_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    counts = [0] * sessions
    threads = [threading.Thread(target=session, args=(port, s, messages, prefix, acks, counts))
               for s in range(sessions)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    os.close(acks)
    print("done", sum(counts))
    return 0


def check(acks_path):
    files = json.load(sys.stdin)
    with open(acks_path) as f:
        acknowledged = [line.strip() for line in f if line.strip()]
    queued = {}
    faults = []
    for name, f in files.items():
        subjects = [line[len("Subject: "):] for line in f["text"]["header_lines"] if line.startswith("Subject: ")]
        if len(subjects) != 1:
            faults.append("%s: %d Subject lines" % (name, len(subjects)))
            continue
        queued.setdefault(subjects[0], []).append((name, f))
    for subject in acknowledged:
        if subject not in queued:
            faults.append("%s: acknowledged but not queued" % subject)
    want_body = {}
    for subject, copies in queued.items():
        body = want_body.setdefault(subject, body_of(subject).encode("latin-1"))
        for name, f in copies:
            got = b"".join(line.encode("latin-1") + b"\r\n" for line in f["text"]["body_lines"])
            if got != body:
                faults.append("%s (%s): body of %d bytes, %d sent" % (name, subject, len(got), len(body)))
            recipients = [r["address"] for r in f["recipients"]]
            sender = f["envelope"].get("return_address", "")
            if recipients != [RECIPIENT] or sender != SENDER:
                faults.append("%s (%s): from %s to %s" % (name, subject, sender, recipients))
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print("acknowledged %d queued %d" % (len(acknowledged), sum(len(c) for c in queued.values())))
    return 0


def main():
    if sys.argv[1] == "send":
        return send(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6])
    return check(sys.argv[2])


if __name__ == "__main__":
    sys.exit(main())
