// MD5 (RFC 1321) over bytes given in pieces, for the digest an upload
// carries: new Md5(), update(Uint8Array) as often as needed, then hex()
// (32 uppercase hexadecimal characters, as the device writes them).
"use strict";

class Md5 {
  constructor() {
    this.h = new Int32Array([0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476]);
    this.block = new Uint8Array(64);
    this.used = 0;
    this.length = 0;
    this.w = new Int32Array(16);
  }

  update(bytes) {
    let i = 0;
    this.length += bytes.length;
    while (i < bytes.length) {
      const take = Math.min(64 - this.used, bytes.length - i);
      this.block.set(bytes.subarray(i, i + take), this.used);
      this.used += take;
      i += take;
      if (this.used === 64) {
        this.compress(this.block);
        this.used = 0;
      }
    }
    return this;
  }

  hex() {
    const bits = this.length * 8;
    const pad = new Uint8Array((this.used < 56 ? 56 : 120) - this.used + 8);
    pad[0] = 0x80;
    const lo = bits >>> 0;
    const hi = Math.floor(bits / 4294967296) >>> 0;
    const n = pad.length;
    for (let k = 0; k < 4; k++) {
      pad[n - 8 + k] = (lo >>> (8 * k)) & 0xff;
      pad[n - 4 + k] = (hi >>> (8 * k)) & 0xff;
    }
    this.length -= pad.length;  // the padding is not message
    this.update(pad);
    let out = "";
    for (let k = 0; k < 16; k++) {
      const b = (this.h[k >> 2] >>> (8 * (k & 3))) & 0xff;
      out += (b < 16 ? "0" : "") + b.toString(16);
    }
    return out.toUpperCase();
  }

  compress(b) {
    const w = this.w;
    for (let k = 0; k < 16; k++) {
      w[k] = b[4 * k] | (b[4 * k + 1] << 8) | (b[4 * k + 2] << 16) | (b[4 * k + 3] << 24);
    }
    let [a, bb, c, d] = this.h;
    for (let k = 0; k < 64; k++) {
      let f, g;
      if (k < 16) { f = (bb & c) | (~bb & d); g = k; }
      else if (k < 32) { f = (d & bb) | (~d & c); g = (5 * k + 1) & 15; }
      else if (k < 48) { f = bb ^ c ^ d; g = (3 * k + 5) & 15; }
      else { f = c ^ (bb | ~d); g = (7 * k) & 15; }
      const t = d;
      d = c;
      c = bb;
      const sum = (a + f + Md5.K[k] + w[g]) | 0;
      const s = Md5.S[k];
      bb = (bb + ((sum << s) | (sum >>> (32 - s)))) | 0;
      a = t;
    }
    this.h[0] += a;
    this.h[1] += bb;
    this.h[2] += c;
    this.h[3] += d;
  }
}

Md5.S = [7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
         5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20,
         4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
         6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21];
Md5.K = Array.from({length: 64}, (_, k) => Math.floor(Math.abs(Math.sin(k + 1)) * 4294967296) | 0);

// The digest of a File or Blob, read in slices so that memory stays flat.
async function md5OfBlob(blob, onProgress) {
  const md5 = new Md5();
  const slice = 4 << 20;
  for (let at = 0; at < blob.size; at += slice) {
    md5.update(new Uint8Array(await blob.slice(at, at + slice).arrayBuffer()));
    if (onProgress) onProgress(Math.min(at + slice, blob.size) / blob.size);
  }
  return md5.hex();
}
