"""pyasn1's side of the BER value cases.

usage:
  pyasn1_values.py write OUT SEED COUNT
      random values of every kind, encoded by pyasn1 three ways:
      OUT.def (definite), OUT.indef (indefinite), OUT.chunk (indefinite,
      strings cut into segments by maxChunkSize); OUT.txt lists the values,
      one line each, in the order of the elements.
  pyasn1_values.py check BER LISTING
      decodes the elements of BER (our output) with the schema of each
      listed kind and compares the value; prints "ok N" or the mismatches.
  pyasn1_values.py external OUT
      EXTERNALs built from X.208's definition (pyasn1 has no EXTERNAL type)
      into OUT.ber, each followed by a NULL.

Listing lines: "int V", "enum V", "bool V", "null -", "oid DOTTED",
"bits BITTEXT" ("-" for none), "str TAG HEX", "general HEX",
"utc Y M D h m s zone", "gen Y M D h m s hundredths zone" (fields as
asDateTime gives them: s 0 when absent, zone in minutes, local zone given
by the time module for a GeneralizedTime without one).
"""
import random
import sys
import time

from pyasn1.codec.ber import decoder, encoder
from pyasn1.type import char, namedtype, tag, univ, useful

STRING_TYPES = {4: univ.OctetString, 19: char.PrintableString, 20: char.TeletexString, 22: char.IA5String,
                25: char.GraphicString}
PRINTABLE = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 '()+,-./:=?"


class GeneralIdentifier(univ.Choice):
    """X.420: registered-identifier [0] IMPLICIT OBJECT IDENTIFIER,
    descriptive-identifier [1] IMPLICIT SEQUENCE OF GraphicString."""
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('registered-identifier', univ.ObjectIdentifier().subtype(
            implicitTag=tag.Tag(tag.tagClassContext, tag.tagFormatSimple, 0))),
        namedtype.NamedType('descriptive-identifier', univ.SequenceOf(componentType=char.GraphicString()).subtype(
            implicitTag=tag.Tag(tag.tagClassContext, tag.tagFormatConstructed, 1))))


def holder():
    """The element holding a GeneralIdentifier: [3] EXPLICIT."""
    return GeneralIdentifier().subtype(explicitTag=tag.Tag(tag.tagClassContext, tag.tagFormatConstructed, 3))


class External(univ.Sequence):
    """X.208's EXTERNAL."""
    tagSet = univ.Sequence.tagSet.tagImplicitly(tag.Tag(tag.tagClassUniversal, tag.tagFormatConstructed, 8))
    componentType = namedtype.NamedTypes(
        namedtype.OptionalNamedType('direct-reference', univ.ObjectIdentifier()),
        namedtype.OptionalNamedType('indirect-reference', univ.Integer()),
        namedtype.OptionalNamedType('data-value-descriptor', useful.ObjectDescriptor()),
        namedtype.NamedType('encoding', univ.Choice(componentType=namedtype.NamedTypes(
            namedtype.NamedType('single-ASN1-type', univ.Any().subtype(
                explicitTag=tag.Tag(tag.tagClassContext, tag.tagFormatConstructed, 0))),
            namedtype.NamedType('octet-aligned', univ.OctetString().subtype(
                implicitTag=tag.Tag(tag.tagClassContext, tag.tagFormatSimple, 1))),
            namedtype.NamedType('arbitrary', univ.BitString().subtype(
                implicitTag=tag.Tag(tag.tagClassContext, tag.tagFormatSimple, 2)))))))


def random_oid(rng):
    count = rng.randint(2, 20)
    first = rng.randint(0, 2)
    big = lambda: rng.choice([rng.randint(0, 127), rng.randint(0, 2 ** 32), rng.randint(0, 2 ** 96 - 1), 2 ** 96 - 1])
    arcs = [first, rng.randint(0, 39) if first < 2 else big()]
    arcs += [big() for _ in range(count - 2)]
    return arcs


def zone_text(rng):
    if rng.random() < 0.3:
        return 'Z', 0
    minutes = rng.randint(0, 19) * 60 + rng.randint(0, 59)
    sign = rng.choice('+-')
    return '%s%02d%02d' % (sign, minutes // 60, minutes % 60), -minutes if sign == '-' else minutes


def offset_minutes(dt):
    return int(dt.utcoffset().total_seconds() // 60) if dt.tzinfo is not None else None


def random_values(rng):
    """(kind, pyasn1 value, listing line)"""
    out = []
    # pyasn1 gives a negative power of two a redundant 0xFF in front: -2^31 takes 5 octets, which the
    # reader refuses as wider than 32 bits
    for v in [rng.randint(-2 ** 31 + 1, 2 ** 31 - 1), rng.choice([0, -1, 127, 128, -128, -129, 2 ** 24, -2 ** 31 + 1])]:
        out.append(('int', univ.Integer(v), 'int %d' % v))
    v = rng.randint(-2 ** 31 + 1, 2 ** 31 - 1)
    out.append(('enum', univ.Enumerated(v), 'enum %d' % v))
    v = rng.randint(0, 1)
    out.append(('bool', univ.Boolean(v), 'bool %d' % v))
    out.append(('null', univ.Null(''), 'null -'))
    arcs = random_oid(rng)
    out.append(('oid', univ.ObjectIdentifier(arcs), 'oid ' + '.'.join(map(str, arcs))))
    bits = ''.join(rng.choice('01') for _ in range(rng.choice([0, 1, 7, 8, 9, rng.randint(0, 2016), 2016])))
    out.append(('bits', univ.BitString(binValue=bits) if bits else univ.BitString(''), 'bits ' + (bits or '-')))
    tag_number = rng.choice(list(STRING_TYPES))
    n = rng.choice([0, 1, 127, 128, rng.randint(0, 252), 252])
    octets = bytes(rng.choice(PRINTABLE) for _ in range(n)) if tag_number != 4 else bytes(
        rng.randint(0, 255) for _ in range(n))
    out.append(('str', STRING_TYPES[tag_number](octets), 'str %d %s' % (tag_number, octets.hex() or '-')))
    if rng.random() < 0.5:
        arcs = random_oid(rng)
        g = holder()
        g['registered-identifier'] = arcs
        text = '.'.join(map(str, arcs)).encode()[:252]  # a vstring's capacity
    else:
        items = [bytes(rng.choice(PRINTABLE) for _ in range(rng.randint(1, 40))) for _ in range(rng.randint(1, 4))]
        g = holder()
        seq = g.getComponentByName('descriptive-identifier')
        for item in items:
            seq.append(char.GraphicString(item))
        text = b' '.join(items)[:252]
    out.append(('general', g, 'general ' + text.hex()))
    # times: the fields as asDateTime gives them
    y, mo, d = rng.randint(1971, 2037), rng.randint(1, 12), rng.randint(1, 28)
    h, mi, s = rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59)
    with_seconds = rng.random() < 0.6
    z, _ = zone_text(rng)
    text = '%02d%02d%02d%02d%02d' % (y % 100, mo, d, h, mi) + ('%02d' % s if with_seconds else '') + z
    dt = useful.UTCTime(text).asDateTime
    out.append(('utc', useful.UTCTime(text), 'utc %d %d %d %d %d %d %d' % (
        dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second, offset_minutes(dt))))
    fraction = rng.choice(['', '.%03d' % rng.randint(0, 999)])  # pyasn1 reads the digits as milliseconds
    z, _ = zone_text(rng) if rng.random() < 0.7 else ('', 0)
    text = '%04d%02d%02d%02d%02d%02d%s%s' % (y, mo, d, h, mi, s, fraction, z)
    dt = useful.GeneralizedTime(text).asDateTime
    zone = offset_minutes(dt)
    if zone is None:
        local = time.localtime(time.mktime((dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second, 0, 0, -1)))
        zone = local.tm_gmtoff // 60
    out.append(('gen', useful.GeneralizedTime(text), 'gen %d %d %d %d %d %d %d %d' % (
        dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second, dt.microsecond // 10000, zone)))
    return out


def write(out, seed, count):
    rng = random.Random(seed)
    values = []
    for _ in range(count):
        values += random_values(rng)
    modes = {'def': dict(defMode=True), 'indef': dict(defMode=False),
             'chunk': dict(defMode=False, maxChunkSize=5)}
    for name, options in modes.items():
        with open('%s.%s' % (out, name), 'wb') as f:
            for _, value, _ in values:
                f.write(encoder.encode(value, **options))
    with open(out + '.txt', 'w') as f:
        for _, _, line in values:
            f.write(line + '\n')


def schema(kind, args):
    return {'int': univ.Integer, 'enum': univ.Enumerated, 'bool': univ.Boolean, 'null': univ.Null,
            'oid': univ.ObjectIdentifier, 'bits': univ.BitString, 'utc': useful.UTCTime,
            'gen': useful.GeneralizedTime}.get(kind, None) or (
        (lambda: STRING_TYPES[int(args[0])]()) if kind == 'str' else holder)


def shown(kind, value, args):
    """The decoded value in the listing's form."""
    if kind in ('int', 'enum', 'bool'):
        return '%d' % int(value)
    if kind == 'null':
        return '-'
    if kind == 'oid':
        return '.'.join(map(str, value.asTuple()))
    if kind == 'bits':
        return ''.join(str(b) for b in value) or '-'
    if kind == 'str':
        return '%s %s' % (args[0], bytes(value.asOctets()).hex() or '-')
    if kind == 'general':
        name = value.getName()
        if name == 'registered-identifier':
            return '.'.join(map(str, value.getComponent().asTuple())).encode().hex()
        return b' '.join(bytes(x) for x in value.getComponent()).hex()
    dt = value.asDateTime
    if kind == 'utc':
        return '%d %d %d %d %d %d %d' % (dt.year % 100, dt.month, dt.day, dt.hour, dt.minute, dt.second,
                                         offset_minutes(dt))
    return '%d %d %d %d %d %d %d %d' % (dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second,
                                        dt.microsecond // 1000, offset_minutes(dt))


def check(ber, listing):
    data = open(ber, 'rb').read()
    bad = 0
    lines = [l.split() for l in open(listing) if l.strip()]
    for kind, *args in lines:
        value, data = decoder.decode(data, asn1Spec=schema(kind, args)())
        got = shown(kind, value, args)
        if got != ' '.join(args):
            bad += 1
            print('MISMATCH %s: ours %s, pyasn1 %s' % (kind, ' '.join(args), got))
    if data:
        bad += 1
        print('MISMATCH %d octets left' % len(data))
    print('ok %d' % (len(lines) - bad))
    return 1 if bad else 0


def external(out):
    """Each EXTERNAL, then NULL: 1 marked octet-aligned BER, cut into
    segments; 2 the same unmarked, definite; 3 single-ASN1-type with a
    descriptor and an indirect reference, indefinite."""
    inner = encoder.encode(univ.Integer(5)) + encoder.encode(char.PrintableString('abc' * 30))
    items = []
    e = External()
    e['direct-reference'] = (1, 3, 6, 1)
    e['encoding']['octet-aligned'] = inner
    items.append(encoder.encode(e, defMode=True, maxChunkSize=7))
    e = External()
    e['direct-reference'] = (2, 6, 1, 5, 0)
    e['encoding']['octet-aligned'] = inner
    items.append(encoder.encode(e, defMode=True))
    e = External()
    e['indirect-reference'] = 7
    e['data-value-descriptor'] = 'd'
    e['encoding']['single-ASN1-type'] = encoder.encode(univ.Integer(-129))
    items.append(encoder.encode(e, defMode=False))
    with open(out + '.ber', 'wb') as f:
        for item in items:
            f.write(item + encoder.encode(univ.Null('')))


if __name__ == '__main__':
    if sys.argv[1] == 'write':
        write(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == 'check':
        sys.exit(check(sys.argv[2], sys.argv[3]))
    else:
        external(sys.argv[2])
