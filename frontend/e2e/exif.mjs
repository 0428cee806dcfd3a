// EXIF blocks for test photos: camera values, the date taken and a position written into a
// JPEG's APP1 segment.

// A little-endian TIFF block of IFD0 (with pointers to the others), the EXIF directory and, when
// GPS has entries, the GPS one. Each entry is [tag, type, values]; types 2 ASCII (a text),
// 3 SHORT (numbers) and 5 RATIONAL (pairs of numbers).
export function tiffExif(ifd0, exif, gps = []) {
  const sizes = { 2: 1, 3: 2, 4: 4, 5: 8 };
  const encode = ([tag, type, values]) => {
    if (type === 2) return { tag, type, count: values.length + 1, bytes: Buffer.from(`${values}\0`, 'latin1') };
    const bytes = Buffer.alloc(values.length * sizes[type]);
    values.forEach((v, i) => {
      if (type === 3) bytes.writeUInt16LE(v, i * 2);
      else if (type === 4) bytes.writeUInt32LE(v, i * 4);
      else {
        bytes.writeUInt32LE(v[0], i * 8);
        bytes.writeUInt32LE(v[1], i * 8 + 4);
      }
    });
    return { tag, type, count: values.length, bytes };
  };
  const length = (entries) =>
    2 + entries.length * 12 + 4 + entries.reduce((n, e) => n + (e.bytes.length > 4 ? (e.bytes.length + 1) & ~1 : 0), 0);
  const write = (entries, start) => {
    const head = Buffer.alloc(2 + entries.length * 12 + 4);
    head.writeUInt16LE(entries.length, 0);
    const data = [];
    let at = start + head.length;
    entries.forEach((e, i) => {
      const o = 2 + i * 12;
      head.writeUInt16LE(e.tag, o);
      head.writeUInt16LE(e.type, o + 2);
      head.writeUInt32LE(e.count, o + 4);
      if (e.bytes.length <= 4) e.bytes.copy(head, o + 8);
      else {
        head.writeUInt32LE(at, o + 8);
        const padded = e.bytes.length % 2 ? Buffer.concat([e.bytes, Buffer.alloc(1)]) : e.bytes;
        data.push(padded);
        at += padded.length;
      }
    });
    return Buffer.concat([head, ...data]);
  };
  const first = [...ifd0, [0x8769, 4, [0]], ...(gps.length ? [[0x8825, 4, [0]]] : [])].map(encode);
  const second = exif.map(encode);
  const third = gps.map(encode);
  const atExif = 8 + length(first);
  const atGps = atExif + length(second);
  first[ifd0.length].bytes.writeUInt32LE(atExif);
  if (gps.length) first[ifd0.length + 1].bytes.writeUInt32LE(atGps);
  const tiff = Buffer.concat([
    Buffer.from('II*\0\x08\0\0\0', 'latin1'),
    write(first, 8),
    write(second, atExif),
    ...(gps.length ? [write(third, atGps)] : []),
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

// A latitude or longitude as the three rationals of degrees, minutes and seconds.
export const degrees = (v) => {
  const a = Math.abs(v);
  const d = Math.floor(a);
  const m = Math.floor((a - d) * 60);
  return [
    [d, 1],
    [m, 1],
    [Math.round(((a - d) * 60 - m) * 60 * 10000), 10000],
  ];
};

// The camera values and the position the terrain and the map tests place photos by.
export function exifBlock({ model, iso, fNumber, focal, taken, lat, lon }) {
  return tiffExif(
    [[0x0110, 2, model]],
    [
      [0x829d, 5, [[Math.round(fNumber * 10), 10]]],
      [0x8827, 3, [iso]],
      [0x9003, 2, taken],
      [0x920a, 5, [[focal, 1]]],
    ],
    [
      [0x0001, 2, lat >= 0 ? 'N' : 'S'],
      [0x0002, 5, degrees(lat)],
      [0x0003, 2, lon >= 0 ? 'E' : 'W'],
      [0x0004, 5, degrees(lon)],
    ],
  );
}

// The date taken (DateTimeOriginal, "YYYY:MM:DD hh:mm:ss") and its offset (OffsetTimeOriginal).
export const dateExif = (taken, offset) =>
  tiffExif(
    [],
    [
      [0x9003, 2, taken],
      [0x9011, 2, offset],
    ],
  );
