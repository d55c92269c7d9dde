#!/usr/bin/python3
"""An independent model of the SASL random pool, from its description.

Usage: pool_model.py SEED LEN@ADDR...  (SEED in hexadecimal, ADDR the
address of the output buffer in decimal).  A zeroed pool is seeded with
SEED, then each draw of LEN bytes into a buffer at ADDR prints its bytes
in hexadecimal, one line each; a last line gives "datapos count".
"""
import hashlib
import sys

BLOCKS, LAST = 63, 62


class Pool:
    def __init__(self):
        self.data = bytearray(16 * BLOCKS)
        self.datapos = 0
        self.count = 0

    def block(self, n):
        return bytes(self.data[16 * n:16 * n + 16])

    def churn(self, piece):
        left, off = len(piece), 0
        for pos in range(0, 16 * LAST, 16):
            m = hashlib.md5(bytes(self.data[pos:pos + 32]))
            if left > 0:
                m.update(piece[off:off + min(20, left)])
                if left <= 16:
                    left = 0
                else:
                    off, left = off + 16, left - 16
            self.data[pos:pos + 16] = m.digest()

    def seed(self, seed):
        self.datapos = 0
        self.data[16 * LAST:] = hashlib.md5(seed).digest()
        self.churn(seed)

    def draw(self, n, addr):
        out = b""
        block, at = divmod(self.datapos, 16)
        while n > 0:
            d = hashlib.md5(self.block(block) + self.count.to_bytes(4, "little")).digest()
            self.count = (self.count + 1) & 0xFFFFFFFF
            if n < 16 - at:
                out += d[at:at + n]
                self.datapos += n
                return out
            out += d[at:]
            n -= 16 - at
            m = hashlib.md5(((addr + len(out)) & 0xFFFFFFFF).to_bytes(4, "little"))
            if block == 0:
                m.update(self.block(0) + self.block(LAST))
            else:
                m.update(self.block(block - 1) + self.block(block))
            self.data[16 * block:16 * block + 16] = m.digest()
            block = 0 if block == LAST else block + 1
            self.datapos, at = 16 * block, 0
        return out


def main():
    pool = Pool()
    pool.seed(bytes.fromhex(sys.argv[1]))
    for arg in sys.argv[2:]:
        n, addr = arg.split("@")
        print(pool.draw(int(n), int(addr)).hex())
    print(pool.datapos, pool.count)


if __name__ == "__main__":
    main()
