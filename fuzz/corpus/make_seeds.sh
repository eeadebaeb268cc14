#!/usr/bin/env bash
# Regenerates the checked-in seed corpora: the worked examples (the 360-byte zip, its variant
# without descriptor signature, the 10,240-byte tar) and a few small archives made with zip and
# tar; the known-answer tokens of the JWS tests; a few permission globs, each a length byte, the
# pattern and a path. Run from anywhere; needs python3, zip and tar.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

python3 - "$here" <<'PY'
import struct, sys, zlib
out = sys.argv[1]

def local(name, data, method, descriptor, sig=True, content=None):
    content = data if content is None else content
    crc = zlib.crc32(content)
    flags = 8 if descriptor else 0
    h = struct.pack('<IHHHIIIIHH', 0x04034b50, 20, flags, method, 0,
                    0 if descriptor else crc, 0 if descriptor else len(data),
                    0 if descriptor else len(content), len(name), 0)
    d = b''
    if descriptor:
        d = (struct.pack('<I', 0x08074b50) if sig else b'') + struct.pack('<III', crc, len(data), len(content))
    return h + name + data + d

def central(name, data, method, descriptor, offset, content=None):
    content = data if content is None else content
    return struct.pack('<IHHHHIIIIHHHHHII', 0x02014b50, 20, 20, 8 if descriptor else 0, method, 0,
                       zlib.crc32(content), len(data), len(content), len(name), 0, 0, 0, 0, 0,
                       offset) + name

def end(n, size, offset):
    return struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, n, n, size, offset, 0)

def example(sig):
    a = b'A' * 100
    b_content = bytes((i * 7 + 3) % 256 for i in range(45))
    c = zlib.compressobj(0, zlib.DEFLATED, -15)
    b = c.compress(b_content) + c.flush()
    assert len(b) == 50
    e1 = local(b'a.txt', a, 0, False)
    e2 = local(b'b.txt', b, 8, True, sig, b_content)
    cd = central(b'a.txt', a, 0, False, 0) + central(b'b.txt', b, 8, True, len(e1), b_content)
    return e1 + e2 + cd + end(2, len(cd), len(e1 + e2))

open(f'{out}/zip/example-360.zip', 'wb').write(example(True))
open(f'{out}/zip/example-356-no-descriptor-signature.zip', 'wb').write(example(False))

# Deflate data of every block kind behind descriptors: fixed codes, and dynamic codes split by a
# sync flush (an empty stored block) into several blocks.
def blocks():
    text = b''.join(b'%d replica %d\n' % (i, i * i) for i in range(300))
    fixed = zlib.compressobj(6, zlib.DEFLATED, -15, 8, zlib.Z_FIXED)
    d1 = fixed.compress(text) + fixed.flush()
    dyn = zlib.compressobj(9, zlib.DEFLATED, -15)
    d2 = dyn.compress(text[:2000]) + dyn.flush(zlib.Z_SYNC_FLUSH) + dyn.compress(text[2000:]) + dyn.flush()
    e1 = local(b'fixed.txt', d1, 8, True, True, text)
    e2 = local(b'flushed.txt', d2, 8, True, False, text)
    cd = central(b'fixed.txt', d1, 8, True, 0, text) + central(b'flushed.txt', d2, 8, True, len(e1), text)
    return e1 + e2 + cd + end(2, len(cd), len(e1 + e2))

open(f'{out}/zip/blocks.zip', 'wb').write(blocks())

# Deflate data whose distance code set is incomplete: zlib refuses it, ISA-L decodes it (27 bytes).
codes = bytes.fromhex('0dc14901c0300c03b07f50985a135ffc116ceed844c74e717cecb7')
e = local(b'codes.bin', codes, 8, True, True, b'')
cd = central(b'codes.bin', codes, 8, True, 0, b'')
open(f'{out}/zip/codeset.zip', 'wb').write(e + cd + end(1, len(cd), len(e)))

def tar_header(name, size, typ):
    h = bytearray(512)
    h[0:len(name)] = name
    h[100:107] = b'0000644'
    h[108:115] = b'0000000'
    h[116:123] = b'0000000'
    h[124:135] = b'%011o' % size
    h[136:147] = b'00000000000'
    h[156] = ord(typ)
    h[257:265] = b'ustar\x0000'
    h[148:156] = b' ' * 8
    h[148:154] = b'%06o' % sum(h)
    h[154] = 0
    return bytes(h)

def entry(name, content, typ='0'):
    pad = (512 - len(content) % 512) % 512
    return tar_header(name, len(content), typ) + content + b'\0' * pad

t = entry(b'd/', b'', '5') + entry(b'd/x', bytes((ord('x') + 7 * i) % 256 for i in range(1000))) \
    + entry(b'd/y', bytes((ord('y') + 7 * i) % 256 for i in range(512)))
t += b'\0' * (10240 - len(t))
open(f'{out}/tar/example-10240.tar', 'wb').write(t)
PY

python3 - "$here" "$here/../../commons/crypto/jws/known_answers_test.h" <<'PY'
import os, re, sys
out, header = sys.argv[1], sys.argv[2]
os.makedirs(f'{out}/jws', exist_ok=True)
text = open(header).read()
for name, body in re.findall(r'constexpr std::string_view (k[RPEH]s\d+|kNone) =\n((?:\s+".*"\n)+)', text):
    token = ''.join(re.findall(r'"(.*)"', body))
    open(f'{out}/jws/{name[1:].lower()}.txt', 'w').write(token)

os.makedirs(f'{out}/ant_glob', exist_ok=True)
globs = [
    ('**', 'repo/a/b.bin'), ('repo/*.bin', 'repo/x.bin'), ('repo/?.bin', 'repo/x/y.bin'),
    ('[a-c]*/[!x-z]', 'b1/y'), ('{a,b{c,d}}/**/e', 'bd/x/y/e'), ('a\\*b', 'a*b'),
    ('répo/[à-ÿ]', 'répo/é'), ('[\\]-]{,x}', ']x'),
]
for i, (pattern, path) in enumerate(globs):
    p = pattern.encode()
    open(f'{out}/ant_glob/glob-{i}', 'wb').write(bytes([len(p)]) + p + path.encode())
PY

cd "$tmp"
mkdir -p src/sub
printf 'hello, hello, hello\n' > src/a.txt
seq 1 300 > src/sub/numbers.txt
printf '\x00\x01\x02binary' > src/sub/bin.dat
ln -s a.txt src/link
(cd src && zip -q -X -r "$tmp/plain.zip" a.txt sub)
(cd src && zip -q -X -0 "$tmp/stored.zip" a.txt sub/numbers.txt)
# Written to a pipe, zip cannot seek back: every entry gets a data descriptor.
(cd src && cat sub/numbers.txt | zip -q -X - - > "$tmp/streamed.zip")
(cd src && zip -q -X -z "$tmp/comment.zip" a.txt <<< "an archive comment")
cp plain.zip stored.zip streamed.zip comment.zip "$here/zip/"
(cd src && tar --format=gnu -cf "$tmp/gnu.tar" a.txt sub link)
(cd src && tar --format=ustar -cf "$tmp/ustar.tar" a.txt sub)
(cd src && tar --format=pax -cf "$tmp/pax.tar" a.txt sub/numbers.txt)
(cd src && tar --format=v7 -cf "$tmp/v7.tar" a.txt)
cp gnu.tar ustar.tar pax.tar v7.tar "$here/tar/"

# Piece messages: the first byte sizes the receiver's space, the rest is a GetPieceResponse in
# its usual form and in the forms only the generated parser reads.
python3 - "$here" <<'PY'
import os, sys
out = os.path.join(sys.argv[1], 'piece_message')
os.makedirs(out, exist_ok=True)
seeds = {
    'empty': b'\x10',
    'small': b'\xa0' + b'\x0a\x03abc',
    'no-room': b'\x01' + b'\x0a\x03abc',
    'repeated': b'\xb0' + b'\x0a\x01a\x0a\x02bc',
    'unknown-field': b'\xc0' + b'\x10\x05\x0a\x01x',
    'two-byte-length': b'\xf0' + b'\x0a\x80\x01' + bytes(range(128)),
    'padded-length': b'\xf1' + b'\x0a\x81\x00x',
    'truncated': b'\xf2' + b'\x0a\x05ab',
}
for name, data in seeds.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
PY
ls -l "$here/zip" "$here/tar" "$here/piece_message"
