#!/usr/bin/python3
"""An SMTP submission through smtplib from a given loopback source address:
EHLO, STARTTLS, EHLO again, AUTH PLAIN (or LOGIN), one message.

    server_dispatcher_auth_client.py PORT SOURCE USER PASSWORD SENDER MESSAGE [login]

With "login", smtplib's own login() logs in, told that the server offers
LOGIN alone, so that it runs the LOGIN prompts.

Writes one line per extension of each EHLO reply ("before NAME VALUE",
"after NAME VALUE", from smtplib's own reading of the reply), then
"starttls CODE", "auth CODE" and "sent" once the message went, or
"refused CODE TEXT" for a reply that stopped the session.  Exit status 0
unless the session broke off (a refused step still exits 0).
"""
import smtplib
import ssl
import sys


def features(label, client):
    for name, value in client.esmtp_features.items():
        print(label, name, value.strip())


def main():
    port, source, user, password, sender, message = sys.argv[1:7]
    use_login = sys.argv[7:8] == ["login"]
    client = smtplib.SMTP("127.0.0.1", int(port), timeout=20, source_address=(source, 0))
    try:
        client.ehlo("client.site-a.example")
        features("before", client)
        code, _ = client.starttls(context=ssl._create_unverified_context())
        print("starttls", code)
        client.ehlo("client.site-a.example")
        features("after", client)
        if use_login:
            client.esmtp_features["auth"] = "LOGIN"
            code, _ = client.login(user, password)
        else:
            client.user, client.password = user, password
            code, _ = client.auth("PLAIN", client.auth_plain)
        print("auth", code)
        with open(message, "rb") as f:
            client.sendmail(sender, ["root@site-a.example"], f.read())
        print("sent")
        client.quit()
    except smtplib.SMTPResponseException as e:
        print("refused", e.smtp_code, e.smtp_error.decode(errors="replace"))
    except smtplib.SMTPRecipientsRefused as e:
        print("refused", e.recipients)
    return 0


if __name__ == "__main__":
    sys.exit(main())
