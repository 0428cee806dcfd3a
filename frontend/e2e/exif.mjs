// Camera values and a position written into a JPEG's EXIF block, for tests that need photos
// the terrain and the map can place.

// A little-endian TIFF block: IFD0 (camera model, pointers), the EXIF directory and the GPS one.
export function exifBlock({ model, iso, fNumber, focal, taken, lat, lon }) {
  const ascii = (text) => Buffer.from(`${text}\0`, 'latin1');
  const rational = (...pairs) => {
    const b = Buffer.alloc(pairs.length * 8);
    pairs.forEach(([n, d], i) => {
      b.writeUInt32LE(n, i * 8);
      b.writeUInt32LE(d, i * 8 + 4);
    });
    return b;
  };
  const short = (v) => {
    const b = Buffer.alloc(2);
    b.writeUInt16LE(v);
    return b;
  };
  const dms = (deg) => {
    const a = Math.abs(deg);
    const d = Math.floor(a);
    const m = Math.floor((a - d) * 60);
    const s = Math.round(((a - d) * 60 - m) * 60 * 10000);
    return rational([d, 1], [m, 1], [s, 10000]);
  };
  // Entries: [tag, type, count, bytes]; types 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL.
  const exif = [
    [0x829d, 5, 1, rational([Math.round(fNumber * 10), 10])],
    [0x8827, 3, 1, short(iso)],
    [0x9003, 2, 20, ascii(taken)],
    [0x920a, 5, 1, rational([focal, 1])],
  ];
  const gps = [
    [0x0001, 2, 2, ascii(lat >= 0 ? 'N' : 'S')],
    [0x0002, 5, 3, dms(lat)],
    [0x0003, 2, 2, ascii(lon >= 0 ? 'E' : 'W')],
    [0x0004, 5, 3, dms(lon)],
  ];
  const size = (entries) =>
    2 +
    entries.length * 12 +
    4 +
    entries.reduce((n, e) => n + (e[3].length > 4 ? e[3].length + (e[3].length % 2) : 0), 0);
  const ifd0 = [
    [0x0110, 2, model.length + 1, ascii(model)],
    [0x8769, 4, 1, null],
    [0x8825, 4, 1, null],
  ];
  const at0 = 8;
  const atExif = at0 + size(ifd0.map((e) => (e[3] ? e : [e[0], e[1], e[2], Buffer.alloc(4)])));
  const atGps = atExif + size(exif);
  const longOf = (v) => {
    const b = Buffer.alloc(4);
    b.writeUInt32LE(v);
    return b;
  };
  ifd0[1][3] = longOf(atExif);
  ifd0[2][3] = longOf(atGps);
  const write = (entries, start) => {
    const head = Buffer.alloc(2 + entries.length * 12 + 4);
    head.writeUInt16LE(entries.length, 0);
    const data = [];
    let dataAt = start + head.length;
    entries.forEach(([tag, type, count, bytes], i) => {
      const o = 2 + i * 12;
      head.writeUInt16LE(tag, o);
      head.writeUInt16LE(type, o + 2);
      head.writeUInt32LE(count, o + 4);
      if (bytes.length <= 4) bytes.copy(head, o + 8);
      else {
        head.writeUInt32LE(dataAt, o + 8);
        const padded = bytes.length % 2 ? Buffer.concat([bytes, Buffer.alloc(1)]) : bytes;
        data.push(padded);
        dataAt += padded.length;
      }
    });
    return Buffer.concat([head, ...data]);
  };
  const tiff = Buffer.concat([
    Buffer.from('II*\0\x08\0\0\0', 'latin1'),
    write(ifd0, at0),
    write(exif, atExif),
    write(gps, atGps),
  ]);
  return Buffer.concat([Buffer.from('Exif\0\0', 'latin1'), tiff]);
}

// JPEG bytes with BLOCK as an APP1 segment right after the start marker.
export function withExif(jpeg, block) {
  const segment = Buffer.alloc(4);
  segment.writeUInt16BE(0xffe1, 0);
  segment.writeUInt16BE(block.length + 2, 2);
  return Buffer.concat([jpeg.subarray(0, 2), segment, block, jpeg.subarray(2)]);
}
