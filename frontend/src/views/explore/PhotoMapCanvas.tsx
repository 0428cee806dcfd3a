// The photo map: the bundled outline of land and borders (no tile server, nothing leaves the
// machine), the located photos as pins that gather into clusters with their count and part as
// the map zooms in, hot spots as circles of their radius with their count, and the details of
// the pin clicked.

import 'leaflet/dist/leaflet.css';
import './photoMap.css';

import L from 'leaflet';
import { useEffect, useRef, useState } from 'react';

import type { MapPhoto, PhotoMap } from '../../api';
import { formatCount, formatNumber } from '../../format';
import { mediaUrl } from '../../media';
import { basemap, BORDER_COLOUR, COAST_COLOUR, LAND_COLOUR } from './basemap';
import { OUTLINE_DETAIL_ZOOM, shiftedLongitudes } from './explore';
import {
  clusterAt,
  clusterPins,
  membersOf,
  splitZoom,
  seatPins,
  worldPlace,
  worldPoint,
  type Clustering,
} from './mapClusters';

const PIN = 29;
// Pins closer than this (pixels) on screen gather into one cluster.
const CLUSTER_CELL = 32;
const MIN_ZOOM = 1;
const MAX_ZOOM = 16;
const CARD_WIDTH = 240;
const CARD_HEIGHT = 270;

interface Offset {
  x: number;
  y: number;
}

function pinIcon(p: MapPhoto, offset: Offset) {
  const img = document.createElement('img');
  img.src = mediaUrl('thumb', p.id);
  img.width = img.height = PIN;
  img.alt = '';
  return L.divIcon({
    className: 'map-pin',
    html: img,
    iconSize: [PIN, PIN],
    iconAnchor: [Math.round(PIN / 2 - offset.x), Math.round(PIN / 2 - offset.y)],
  });
}

function clusterIcon(count: number) {
  const size = 30 + 6 * Math.max(0, String(count).length - 2);
  const label = document.createElement('span');
  label.textContent = formatNumber(count);
  return L.divIcon({ className: 'map-cluster', html: label, iconSize: [size, size] });
}

interface Props {
  map: PhotoMap;
  onOpen: (photo: MapPhoto) => void;
}

/**
 * Where the details card goes: beside its pin, inside the map, on the side away from the pins
 * it was spread from (OUTWARD, the pin's offset), so that it covers none of them.
 */
function cardPlace(pin: Offset, outward: Offset, width: number, height: number) {
  const gap = PIN / 2 + 8;
  const right = pin.x + gap;
  const left = pin.x - gap - CARD_WIDTH;
  let x = outward.x < 0 ? left : right;
  if (x + CARD_WIDTH > width - 8) x = left;
  if (x < 8) x = right;
  // The card hangs down from a pin in the lower half of its ring, and rises from one above.
  let y = outward.y < 0 ? pin.y + PIN / 2 - CARD_HEIGHT : outward.y > 0 ? pin.y - PIN / 2 : pin.y - CARD_HEIGHT / 2;
  y = Math.min(Math.max(8, y), Math.max(8, height - CARD_HEIGHT - 8));
  return { left: Math.max(8, x), top: y };
}

export function PhotoMapCanvas({ map, onOpen }: Props) {
  const host = useRef<HTMLDivElement>(null);
  const leaflet = useRef<{ fit(): void; unpick(): void } | null>(null);
  const [chosen, setChosen] = useState<MapPhoto | null>(null);
  const [card, setCard] = useState<{ left: number; top: number } | null>(null);
  const [beyondDetail, setBeyondDetail] = useState(false);

  useEffect(() => {
    setChosen(null);
    setCard(null);
    const view = L.map(host.current!, {
      center: [25, 0],
      zoom: 2,
      minZoom: MIN_ZOOM,
      maxZoom: MAX_ZOOM,
      worldCopyJump: false,
      attributionControl: true,
      preferCanvas: false,
    });
    view.attributionControl.setPrefix(false);
    // The outline is drawn three times over, so that photos moved by a turn still lie on land;
    // it stays at every zoom, past its own detail too.
    for (const shift of [-360, 0, 360]) {
      const coordsToLatLng = (c: number[]) => L.latLng(c[1], c[0] + shift);
      L.geoJSON(basemap.land, {
        coordsToLatLng,
        style: { color: COAST_COLOUR, weight: 1, fillColor: LAND_COLOUR, fillOpacity: 1 },
        interactive: false,
        attribution: shift === 0 ? 'Offline basemap · Natural Earth · public domain' : undefined,
      }).addTo(view);
      L.geoJSON(basemap.borders, {
        coordsToLatLng,
        style: { color: BORDER_COLOUR, weight: 1, fill: false },
        interactive: false,
      }).addTo(view);
    }

    const longitudes = shiftedLongitudes(map.photos);
    const places = map.photos.map((p, i) => L.latLng(p.lat, longitudes[i]));
    const bounds = L.latLngBounds(places);
    const xs = new Float64Array(places.length);
    const ys = new Float64Array(places.length);
    places.forEach((at, i) => {
      const w = worldPoint(at.lat, at.lng);
      xs[i] = w.x;
      ys[i] = w.y;
    });
    // Each zoom's clusters are worked out once, when the map first shows that zoom.
    const clusterings = new Map<number, Clustering>();
    const clusteringAt = (zoom: number) => {
      let c = clusterings.get(zoom);
      if (!c) {
        c = clusterPins(xs, ys, zoom, CLUSTER_CELL);
        clusterings.set(zoom, c);
      }
      return c;
    };

    const pins = L.layerGroup().addTo(view);
    // The markers on the map by what they show, so that a redraw keeps the ones that stay.
    let drawn = new Map<string, L.Marker>();
    // The photo whose card is open, and where its pin stands off its place (none: not shown).
    let picked = -1;
    let pickedOffset: Offset | null = null;
    // Clusters of this zoom whose photos stand too close to ever part, opened into a disc of
    // their pins around their place.
    let spread: { zoom: number; clusters: Map<number, number[]> } | null = null;

    const placeCard = () => {
      if (picked < 0) return;
      if (!pickedOffset) {
        setCard(null);
        return;
      }
      const at = view.latLngToContainerPoint(places[picked]);
      const size = view.getSize();
      const pin = { x: at.x + pickedOffset.x, y: at.y + pickedOffset.y };
      // A card whose pin has left the view would point at nothing; it comes back with the pin.
      const shown = pin.x >= 0 && pin.y >= 0 && pin.x <= size.x && pin.y <= size.y;
      setCard(shown ? cardPlace(pin, pickedOffset, size.x, size.y) : null);
    };

    const pick = (i: number) => {
      picked = i;
      setChosen(map.photos[i]);
      draw();
    };

    const openCluster = (clustering: Clustering, k: number) => {
      const c = clusterAt(clustering, k);
      const zoom = view.getZoom();
      const apart = splitZoom(c.maxX - c.minX, c.maxY - c.minY, zoom, MAX_ZOOM, CLUSTER_CELL);
      if (apart === null) {
        if (spread?.zoom !== zoom) spread = { zoom, clusters: new Map() };
        spread.clusters.set(k, membersOf(clustering, k));
        draw();
        return;
      }
      const south = worldPlace(c.minX, c.maxY);
      const north = worldPlace(c.maxX, c.minY);
      const area = L.latLngBounds([south.lat, south.lon], [north.lat, north.lon]);
      const fits = view.getBoundsZoom(area, false, L.point(64, 64));
      view.setView(area.getCenter(), Math.min(MAX_ZOOM, Math.max(apart, fits)));
    };

    // A pin or cluster has the focus like a button and opens like one (Leaflet's own Enter
    // opens a popup).
    const onPress = (marker: L.Marker, press: () => void) => {
      marker.on('click', press);
      marker.on('keydown', (e) => {
        const key = (e as L.LeafletKeyboardEvent).originalEvent;
        if (key.key !== 'Enter' && key.key !== ' ') return;
        key.preventDefault();
        press();
      });
    };

    const photoPin = (i: number, offset: Offset, next: Map<string, L.Marker>) => {
      const key = `photo:${i}:${Math.round(offset.x)}:${Math.round(offset.y)}`;
      let marker = drawn.get(key);
      if (!marker) {
        marker = L.marker(places[i], {
          icon: pinIcon(map.photos[i], offset),
          title: map.photos[i].name,
          keyboard: true,
        });
        onPress(marker, () => pick(i));
        marker.addTo(pins);
      }
      // The pin whose card is open stands out and above its neighbours.
      marker.setZIndexOffset(i === picked ? 1000 : 0);
      marker.getElement()?.classList.toggle('chosen', i === picked);
      if (i === picked) pickedOffset = offset;
      next.set(key, marker);
    };

    // Draws the pins and clusters of the current zoom that lie in or near the view.
    const draw = () => {
      const zoom = view.getZoom();
      const clustering = clusteringAt(zoom);
      if (spread && spread.zoom !== zoom) spread = null;
      const scale = 2 ** zoom;
      const seen = view.getPixelBounds();
      const size = view.getSize();
      const minX = seen.min!.x - size.x / 2;
      const maxX = seen.max!.x + size.x / 2;
      const minY = seen.min!.y - size.y / 2;
      const maxY = seen.max!.y + size.y / 2;
      const next = new Map<string, L.Marker>();
      pickedOffset = null;
      // Pins and clusters in place first; then the opened clusters' pins, seated around them
      // where none covers another.
      const taken: Offset[] = [];
      const opened: { k: number; x: number; y: number; count: number }[] = [];
      for (let k = 0; k < clustering.size; k++) {
        const x = clustering.x[k] * scale;
        const y = clustering.y[k] * scale;
        if (x < minX || x > maxX || y < minY || y > maxY) continue;
        const count = clustering.count[k];
        if (count === 1) {
          photoPin(clustering.first[k], { x: 0, y: 0 }, next);
          taken.push({ x, y });
        } else if (spread?.clusters.has(k)) {
          opened.push({ k, x, y, count });
        } else {
          taken.push({ x, y });
          const key = `cluster:${zoom}:${k}`;
          let marker = drawn.get(key);
          if (!marker) {
            const at = worldPlace(clustering.x[k], clustering.y[k]);
            marker = L.marker([at.lat, at.lon], {
              icon: clusterIcon(count),
              title: formatCount(count, 'photo'),
              keyboard: true,
            });
            onPress(marker, () => openCluster(clustering, k));
            marker.addTo(pins);
            // Named by its count in words, not by the bare number it shows.
            marker.getElement()?.setAttribute('aria-label', formatCount(count, 'photo'));
          }
          next.set(key, marker);
        }
      }
      const seats = seatPins(opened, taken, PIN + 4);
      opened.forEach((o, g) => {
        const members = spread!.clusters.get(o.k)!;
        // Offsets from each photo's own place to its seat.
        members.forEach((m, j) =>
          photoPin(m, { x: seats[g][j].x - xs[m] * scale, y: seats[g][j].y - ys[m] * scale }, next),
        );
      });
      for (const [key, marker] of drawn) if (!next.has(key)) pins.removeLayer(marker);
      drawn = next;
      setBeyondDetail(zoom > OUTLINE_DETAIL_ZOOM);
      placeCard();
    };
    draw();
    view.on('zoomend moveend', draw);
    // A click on the map itself folds an opened cluster back.
    view.on('click', () => {
      if (!spread) return;
      spread = null;
      draw();
    });
    view.on('move', placeCard);

    // Hot-spot counts lie under the pins and clusters, which carry counts of their own.
    view.createPane('hotspot-counts').style.zIndex = '550';
    const first = longitudes[0] ?? 0;
    for (const h of map.hotspots) {
      const lon = h.lon - 360 * Math.round((h.lon - first) / 360);
      L.circle([h.lat, lon], { radius: h.radius, color: '#e8b04b', weight: 2, fillOpacity: 0.15, interactive: false })
        .bindTooltip(String(h.count), {
          permanent: true,
          direction: 'center',
          className: 'hotspot-count',
          pane: 'hotspot-counts',
        })
        .addTo(view);
    }
    leaflet.current = {
      fit() {
        if (bounds.isValid()) view.fitBounds(bounds, { padding: [32, 32], maxZoom: 12 });
      },
      unpick() {
        picked = -1;
        draw();
      },
    };
    const observer = new ResizeObserver(() => {
      view.invalidateSize();
      draw();
    });
    observer.observe(host.current!);
    return () => {
      observer.disconnect();
      view.remove();
      leaflet.current = null;
    };
  }, [map]);

  return (
    <div className="scene map-scene">
      <div className="map-canvas" ref={host} data-testid="map-canvas" role="region" aria-label="Photo map" />
      <div className="scene-controls">
        <button
          type="button"
          className="button secondary small"
          onClick={() => leaflet.current?.fit()}
          disabled={map.photos.length === 0}
        >
          Fit all pins
        </button>
      </div>
      {beyondDetail && (
        <p className="map-note" role="status">
          No more map detail at this zoom.
        </p>
      )}
      {chosen && card && (
        <aside className="map-details" aria-label="Photo details" style={{ left: card.left, top: card.top }}>
          <img src={mediaUrl('thumb', chosen.id)} alt="" width={96} height={96} />
          <h3>{chosen.name}</h3>
          <p>{chosen.category || 'Uncategorized'}</p>
          {chosen.camera && <p>{chosen.camera}</p>}
          {chosen.date && <p>{chosen.date.slice(0, 10)}</p>}
          <p className="muted">
            {chosen.lat.toFixed(5)}, {chosen.lon.toFixed(5)}
          </p>
          <div className="actions">
            <button type="button" className="button primary small" onClick={() => onOpen(chosen)}>
              Open photo
            </button>
            <button
              type="button"
              className="button quiet small"
              onClick={() => {
                leaflet.current?.unpick();
                setChosen(null);
                setCard(null);
              }}
            >
              Close details
            </button>
          </div>
        </aside>
      )}
    </div>
  );
}
