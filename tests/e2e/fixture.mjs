// A generated folder tree for the page tests and screenshots: real images, text files,
// folders and documents with modification times spread over the years.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

const CRC = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

// An RGB PNG of w×h drawn by pixel(x, y) → [r, g, b].
export function png(w, h, pixel) {
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    raw[y * (w * 3 + 1)] = 0;
    for (let x = 0; x < w; x++) {
      const [r, g, b] = pixel(x, y);
      const o = y * (w * 3 + 1) + 1 + x * 3;
      raw[o] = r; raw[o + 1] = g; raw[o + 2] = b;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0); ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; ihdr[9] = 2; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// A soft landscape-like picture in colours picked by seed.
function picture(seed, w = 320, h = 240) {
  const hue = (seed * 47) % 360;
  const rgb = (hh, s, l) => {
    const a = s * Math.min(l, 1 - l);
    const f = (n) => { const k = (n + hh / 30) % 12; return Math.round(255 * (l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1)))); };
    return [f(0), f(8), f(4)];
  };
  const sunX = (seed * 37) % w, sunY = h * 0.3;
  return png(w, h, (x, y) => {
    const hill = h * 0.62 + Math.sin((x + seed * 13) / 37) * 18 + Math.sin(x / 11) * 4;
    if (y > hill) return rgb((hue + 120) % 360, 0.45, 0.28 + 0.1 * (y / h));
    const d = Math.hypot(x - sunX, y - sunY);
    if (d < 26) return rgb((hue + 40) % 360, 0.9, 0.72);
    return rgb(hue, 0.55, 0.78 - 0.35 * (y / h));
  });
}

const YEAR = 365 * 86400;

function write(file, data, mtimeSec) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, data);
  fs.utimesSync(file, mtimeSec, mtimeSec);
}

// Builds the tree under dir and returns facts the tests rely on.
export function makeTree(dir, { manyImages = 0 } = {}) {
  const now = Math.floor(Date.now() / 1000);
  const made = { html: '<img src=x onerror=alert(1)>.png', images: [], notes: [] };
  const photos = path.join(dir, 'Bilder', 'Urlaub 2019');
  for (let i = 0; i < 14; i++) {
    const f = path.join(photos, `strand-${String(i + 1).padStart(2, '0')}.png`);
    write(f, picture(i + 1), now - (i * 40 + 3) * 86400);
    made.images.push(f);
  }
  const logos = path.join(dir, 'Projekte', 'Kunde Alpha', 'Logo');
  for (let i = 0; i < 6; i++) write(path.join(logos, `logo-entwurf-${i + 1}.png`), picture(30 + i, 240, 240), now - (2 * YEAR + i * 86400 * 20));
  write(path.join(logos, 'logo-final.indd'), 'indd', now - 2 * YEAR);
  write(path.join(logos, 'logo-2019.pdf'), '%PDF-1.4\n%%EOF\n', now - 5.5 * YEAR);
  const docs = path.join(dir, 'Dokumente');
  write(path.join(docs, 'Notizen.md'), '# Notizen\n\n- Logo an Kunde Alpha schicken\n- Rechnung 2019 prüfen\n\n```\nzelvo --serve\n```\n', now - 3600);
  made.notes.push(path.join(docs, 'Notizen.md'));
  write(path.join(docs, 'leer.txt'), '', now - 7200);
  write(path.join(docs, 'Rechnung 2019.pdf'), '%PDF-1.4\n%%EOF\n', now - 6 * YEAR);
  write(path.join(docs, 'Angebot.docx'), 'docx', now - 40 * 86400);
  write(path.join(docs, 'Tabelle.csv'), 'a;b\n1;2\n', now - 3 * YEAR);
  write(path.join(docs, 'README'), 'no extension\n', now - 8 * YEAR);
  write(path.join(docs, 'archiv.tar.gz'), 'gz', now - 4 * YEAR);
  write(path.join(dir, 'Musik', 'demo.mp3'), 'ID3', now - 7 * YEAR);
  write(path.join(dir, 'Videos', 'clip.mp4'), 'mp4', now - YEAR / 2);
  write(path.join(dir, 'Schriften', 'Hausschrift.otf'), 'OTTO', now - 3 * YEAR);
  write(path.join(dir, 'Design', 'plakat.psd'), '8BPS', now - 1.5 * YEAR);
  write(path.join(dir, made.html), picture(99), now - 60);
  // Two pictures for the test that deletes one of them.
  write(path.join(dir, 'Bilder', 'weg-bleibt.png'), picture(41), now - 5 * 86400);
  write(path.join(dir, 'Bilder', 'weg-geht.png'), picture(42), now - 6 * 86400);
  write(path.join(dir, '.profile'), 'export X=1\n', now - 9 * YEAR);
  if (manyImages) {
    const many = path.join(dir, 'Serie');
    const one = picture(7, 64, 48);
    for (let i = 0; i < manyImages; i++) write(path.join(many, `serie-${String(i).padStart(4, '0')}.png`), one, now - 86400 * (i % 900) - i);
  }
  // Folders as old as a month, so that "recently modified" starts with files.
  const month = now - 30 * 86400;
  (function dirs(d) {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) if (e.isDirectory()) dirs(path.join(d, e.name));
    if (d !== dir) fs.utimesSync(d, month, month);
  })(dir);
  return made;
}
