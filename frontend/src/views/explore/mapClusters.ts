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

/** The clusters of one zoom, field by field (objects for a quarter of a million clusters
 *  would take longer to make than the clustering itself). */
export interface Clustering {
  size: number;
  x: Float64Array;
  y: Float64Array;
  count: Int32Array;
  first: Int32Array;
  minX: Float64Array;
  minY: Float64Array;
  maxX: Float64Array;
  maxY: Float64Array;
  /** For each photo, the index of its cluster. */
  of: Int32Array;
}

/** Cluster K of CLUSTERING. */
export function clusterAt(c: Clustering, k: number): PinCluster {
  return {
    x: c.x[k],
    y: c.y[k],
    count: c.count[k],
    first: c.first[k],
    minX: c.minX[k],
    minY: c.minY[k],
    maxX: c.maxX[k],
    maxY: c.maxY[k],
  };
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
  const rows = Math.ceil(WORLD * scale) + 2;
  // The cells by (column, row) in an open-addressing table of twice as many slots as photos:
  // a general map of numbers is several times slower at a quarter of a million cells.
  let slots = 16;
  while (slots < 2 * n) slots *= 2;
  const mask = slots - 1;
  const slotColumn = new Int32Array(slots);
  const slotRow = new Int32Array(slots);
  const slotCell = new Int32Array(slots).fill(-1);
  const find = (cx: number, cy: number) => {
    let h = (Math.imul(cx, 0x9e3779b1) ^ Math.imul(cy, 0x85ebca6b)) & mask;
    while (slotCell[h] >= 0 && (slotColumn[h] !== cx || slotRow[h] !== cy)) h = (h + 1) & mask;
    return h;
  };

  const column = new Int32Array(n);
  const row = new Int32Array(n);
  const sumX = new Float64Array(n);
  const sumY = new Float64Array(n);
  const count = new Int32Array(n);
  const first = new Int32Array(n);
  const cellOfPhoto = new Int32Array(n);
  let cells = 0;
  for (let i = 0; i < n; i++) {
    const cx = Math.floor(xs[i] * scale);
    const cy = Math.min(rows - 1, Math.max(0, Math.floor(ys[i] * scale)));
    const h = find(cx, cy);
    let c = slotCell[h];
    if (c < 0) {
      c = cells++;
      slotCell[h] = c;
      slotColumn[h] = cx;
      slotRow[h] = cy;
      column[c] = cx;
      row[c] = cy;
      first[c] = i;
    }
    sumX[c] += xs[i];
    sumY[c] += ys[i];
    count[c]++;
    cellOfPhoto[i] = c;
  }

  const clusterOfCell = new Int32Array(cells).fill(-1);
  const out: Clustering = {
    size: 0,
    x: new Float64Array(cells),
    y: new Float64Array(cells),
    count: new Int32Array(cells),
    first: new Int32Array(cells),
    minX: new Float64Array(cells).fill(Infinity),
    minY: new Float64Array(cells).fill(Infinity),
    maxX: new Float64Array(cells).fill(-Infinity),
    maxY: new Float64Array(cells).fill(-Infinity),
    of: new Int32Array(n),
  };
  const reach = (size / 2 ** zoom) ** 2;
  for (let c = 0; c < cells; c++) {
    if (clusterOfCell[c] >= 0) continue;
    const k = out.size++;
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
        const o = slotCell[find(column[c] + dx, r)];
        if (o < 0 || clusterOfCell[o] >= 0) continue;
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
    out.x[k] = sx / total;
    out.y[k] = sy / total;
    out.count[k] = total;
    out.first[k] = earliest;
  }

  for (let i = 0; i < n; i++) {
    const k = clusterOfCell[cellOfPhoto[i]];
    out.of[i] = k;
    if (xs[i] < out.minX[k]) out.minX[k] = xs[i];
    if (xs[i] > out.maxX[k]) out.maxX[k] = xs[i];
    if (ys[i] < out.minY[k]) out.minY[k] = ys[i];
    if (ys[i] > out.maxY[k]) out.maxY[k] = ys[i];
  }
  return out;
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
