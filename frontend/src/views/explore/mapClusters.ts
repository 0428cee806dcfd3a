// Pins of the photo map gathered into clusters per zoom level: a square grid of one pin's size
// at that zoom, then neighbouring cells whose pins would overlap joined to the first of them.
// One pass over the photos and one over the cells, so a zoom of 250,000 photos costs a few
// tens of milliseconds; cells of one zoom are quarters of the cells of the zoom below, so a
// cluster splits as the map zooms in.

/** World pixels at zoom 0 (Web Mercator, 256 per turn), as the map's own projection has them. */
export const WORLD = 256;
const MAX_LATITUDE = 85.0511287798;

/** Where latitude LAT and longitude LON lie in world pixels at zoom 0. LON may be beyond ±180
 *  (moved by whole turns); it stays there. */
export function worldPoint(lat: number, lon: number): { x: number; y: number } {
  const phi = (Math.max(-MAX_LATITUDE, Math.min(MAX_LATITUDE, lat)) * Math.PI) / 180;
  return {
    x: WORLD * (0.5 + lon / 360),
    y: WORLD * (0.5 - Math.log(Math.tan(Math.PI / 4 + phi / 2)) / (2 * Math.PI)),
  };
}

/** The latitude and longitude at world pixel (X, Y) of zoom 0. */
export function worldPlace(x: number, y: number): { lat: number; lon: number } {
  const n = Math.PI * (1 - (2 * y) / WORLD);
  return { lat: (Math.atan(Math.sinh(n)) * 180) / Math.PI, lon: (x / WORLD - 0.5) * 360 };
}

export interface PinCluster {
  /** The mean place of the members, in world pixels at zoom 0. */
  x: number;
  y: number;
  count: number;
  /** The first member in photo order: the pin shown for a cluster of one. */
  first: number;
  /** The members' extent, in world pixels at zoom 0. */
  minX: number;
  minY: number;
  maxX: number;
  maxY: number;
}

export interface Clustering {
  clusters: PinCluster[];
  /** For each photo, the index of its cluster. */
  of: Int32Array;
}

/**
 * The clusters of the photos at (XS[i], YS[i]) (world pixels at zoom 0) on the map at ZOOM,
 * where a pin is SIZE pixels wide. Photos of one grid cell of SIZE form a cell; walking the
 * cells in the order of their first photo, a cell not yet taken starts a cluster and takes
 * each of its eight neighbours not yet taken whose mean lies within SIZE of its own. The
 * result depends only on the photos and their order.
 */
export function clusterPins(xs: ArrayLike<number>, ys: ArrayLike<number>, zoom: number, size: number): Clustering {
  const n = xs.length;
  const scale = 2 ** zoom / size;
  // Rows are fewer than this at any zoom, so (column, row) gives one number exactly.
  const rows = Math.ceil(WORLD * scale) + 2;
  const cellOf = new Map<number, number>();
  const column: number[] = [];
  const row: number[] = [];
  const sumX: number[] = [];
  const sumY: number[] = [];
  const count: number[] = [];
  const first: number[] = [];
  const cellOfPhoto = new Int32Array(n);
  for (let i = 0; i < n; i++) {
    const cx = Math.floor(xs[i] * scale);
    const cy = Math.min(rows - 1, Math.max(0, Math.floor(ys[i] * scale)));
    const key = cx * rows + cy;
    let c = cellOf.get(key);
    if (c === undefined) {
      c = count.length;
      cellOf.set(key, c);
      column.push(cx);
      row.push(cy);
      sumX.push(0);
      sumY.push(0);
      count.push(0);
      first.push(i);
    }
    sumX[c] += xs[i];
    sumY[c] += ys[i];
    count[c]++;
    cellOfPhoto[i] = c;
  }

  const cells = count.length;
  const clusterOfCell = new Int32Array(cells).fill(-1);
  const clusters: PinCluster[] = [];
  const reach = (size / 2 ** zoom) ** 2;
  for (let c = 0; c < cells; c++) {
    if (clusterOfCell[c] >= 0) continue;
    const k = clusters.length;
    clusterOfCell[c] = k;
    const mx = sumX[c] / count[c];
    const my = sumY[c] / count[c];
    let sx = sumX[c];
    let sy = sumY[c];
    let total = count[c];
    let earliest = first[c];
    for (let dx = -1; dx <= 1; dx++) {
      for (let dy = -1; dy <= 1; dy++) {
        if (dx === 0 && dy === 0) continue;
        const r = row[c] + dy;
        if (r < 0 || r >= rows) continue;
        const o = cellOf.get((column[c] + dx) * rows + r);
        if (o === undefined || clusterOfCell[o] >= 0) continue;
        const ox = sumX[o] / count[o] - mx;
        const oy = sumY[o] / count[o] - my;
        if (ox * ox + oy * oy >= reach) continue;
        clusterOfCell[o] = k;
        sx += sumX[o];
        sy += sumY[o];
        total += count[o];
        earliest = Math.min(earliest, first[o]);
      }
    }
    clusters.push({
      x: sx / total,
      y: sy / total,
      count: total,
      first: earliest,
      minX: Infinity,
      minY: Infinity,
      maxX: -Infinity,
      maxY: -Infinity,
    });
  }

  const of = new Int32Array(n);
  for (let i = 0; i < n; i++) {
    const k = clusterOfCell[cellOfPhoto[i]];
    of[i] = k;
    const cl = clusters[k];
    if (xs[i] < cl.minX) cl.minX = xs[i];
    if (xs[i] > cl.maxX) cl.maxX = xs[i];
    if (ys[i] < cl.minY) cl.minY = ys[i];
    if (ys[i] > cl.maxY) cl.maxY = ys[i];
  }
  return { clusters, of };
}

/** The members of cluster K of CLUSTERING, in photo order. */
export function membersOf(clustering: Clustering, k: number): number[] {
  const out: number[] = [];
  clustering.of.forEach((c, i) => {
    if (c === k) out.push(i);
  });
  return out;
}

/**
 * The first zoom above ZOOM (up to MAX) at which a cluster spanning WIDTH × HEIGHT world
 * pixels (zoom 0) can part, its extent reaching past a pin of SIZE; none when even MAX is
 * not enough (its photos lie too close together to ever stand apart).
 */
export function splitZoom(width: number, height: number, zoom: number, max: number, size: number): number | null {
  const extent = Math.max(width, height);
  for (let z = zoom + 1; z <= max; z++) if (extent * 2 ** z >= size) return z;
  return null;
}

/**
 * Seats for pins of SIZE around places on screen (pixels) where several photos stand too
 * close to ever part: for each of GROUPS (a centre and a number of pins), that many seats on a
 * filled disc around the centre (each next seat at the golden angle from the one before, a
 * little farther out), skipping seats within SIZE of a pin already there (TAKEN, and the seats
 * given before). Groups are seated in order; the result is the same every time.
 */
export function seatPins(
  groups: { x: number; y: number; count: number }[],
  taken: { x: number; y: number }[],
  size: number,
): { x: number; y: number }[][] {
  const step = size + 4;
  const golden = Math.PI * (3 - Math.sqrt(5));
  // Seats taken so far by grid cell of SIZE, so that each look is at nine cells only.
  const cells = new Map<string, { x: number; y: number }[]>();
  const cellKey = (x: number, y: number) => `${Math.floor(x / size)},${Math.floor(y / size)}`;
  const take = (p: { x: number; y: number }) => {
    const key = cellKey(p.x, p.y);
    const list = cells.get(key);
    if (list) list.push(p);
    else cells.set(key, [p]);
  };
  const free = (x: number, y: number) => {
    const cx = Math.floor(x / size);
    const cy = Math.floor(y / size);
    for (let dx = -1; dx <= 1; dx++)
      for (let dy = -1; dy <= 1; dy++)
        for (const p of cells.get(`${cx + dx},${cy + dy}`) ?? []) if (Math.hypot(p.x - x, p.y - y) < size) return false;
    return true;
  };
  taken.forEach(take);
  return groups.map((g) => {
    const seats: { x: number; y: number }[] = [];
    // Past this many tries a seat is taken even if it covers another pin.
    const tries = 20 * g.count + 200;
    for (let k = 0; seats.length < g.count; k++) {
      const radius = step * 0.62 * Math.sqrt(k + 1.5);
      const x = g.x + radius * Math.cos(k * golden);
      const y = g.y + radius * Math.sin(k * golden);
      if (k < tries && !free(x, y)) continue;
      const seat = { x, y };
      seats.push(seat);
      take(seat);
    }
    return seats;
  });
}
