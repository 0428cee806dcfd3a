// The photo map: the bundled land outline (no tile server, nothing leaves the machine), a pin
// per located photo (thumbnails up to 500, small circles beyond), hot spots as circles of their
// radius with their count, and the details of the pin clicked.

import 'leaflet/dist/leaflet.css';

import L from 'leaflet';
import { useEffect, useRef, useState } from 'react';
import { feature } from 'topojson-client';
import type { GeometryCollection, Topology } from 'topojson-specification';
import land from 'world-atlas/land-110m.json';

import type { MapPhoto, PhotoMap } from '../../api';
import { mediaUrl } from '../../media';
import { flatOutline, OUTLINE_DETAIL_ZOOM, shiftedLongitudes, spreadPins } from './explore';

const THUMBNAIL_PINS = 500;
const PIN = 29;
const CARD_WIDTH = 240;
const CARD_HEIGHT = 270;

// Its rings unwrapped across the antimeridian, so that no edge runs across the whole map.
const outline = {
  type: 'MultiPolygon' as const,
  coordinates: flatOutline(
    feature(land as unknown as Topology, (land as unknown as Topology).objects.land as GeometryCollection),
  ),
};

function thumbnailPin(p: MapPhoto): HTMLElement {
  const img = document.createElement('img');
  img.src = mediaUrl('thumb', p.id);
  img.width = img.height = PIN;
  img.alt = '';
  return img;
}

function pinIcon(p: MapPhoto, offset: { x: number; y: number }) {
  return L.divIcon({
    className: 'map-pin',
    html: thumbnailPin(p),
    iconSize: [PIN, PIN],
    iconAnchor: [Math.round(PIN / 2 - offset.x), Math.round(PIN / 2 - offset.y)],
  });
}

interface Props {
  map: PhotoMap;
  onOpen: (photo: MapPhoto) => void;
}

/**
 * Where the details card goes: beside its pin, inside the map, on the side away from the pins
 * it was spread from (OUTWARD, the pin's offset), so that it covers none of them.
 */
function cardPlace(pin: { x: number; y: number }, outward: { x: number; y: number }, width: number, height: number) {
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
      minZoom: 1,
      maxZoom: 16,
      worldCopyJump: false,
      attributionControl: true,
      preferCanvas: map.photos.length > THUMBNAIL_PINS,
    });
    view.attributionControl.setPrefix(false);
    // The outline is drawn three times over, so that photos moved by a turn still lie on land.
    for (const shift of [-360, 0, 360]) {
      L.geoJSON(outline, {
        coordsToLatLng: (c) => L.latLng(c[1], c[0] + shift),
        style: { color: '#4a4c55', weight: 1, fillColor: '#2b2c32', fillOpacity: 1 },
        interactive: false,
        attribution: shift === 0 ? 'Offline basemap · Natural Earth · public domain' : undefined,
      }).addTo(view);
    }

    const thumbnails = map.photos.length <= THUMBNAIL_PINS;
    const longitudes = shiftedLongitudes(map.photos);
    const places = map.photos.map((p, i) => L.latLng(p.lat, longitudes[i]));
    const bounds = L.latLngBounds(places);
    let offsets = places.map(() => ({ x: 0, y: 0 }));
    let picked = -1;
    // The details card follows its pin as the map moves.
    const placeCard = () => {
      if (picked < 0) return;
      const at = view.latLngToContainerPoint(places[picked]);
      const size = view.getSize();
      const offset = offsets[picked];
      const pin = { x: at.x + offset.x, y: at.y + offset.y };
      // A card whose pin has left the view would point at nothing; it comes back with the pin.
      const shown = pin.x >= 0 && pin.y >= 0 && pin.x <= size.x && pin.y <= size.y;
      setCard(shown ? cardPlace(pin, offset, size.x, size.y) : null);
    };
    const markers = map.photos.map((p, i) => {
      const marker = thumbnails
        ? L.marker(places[i], { icon: pinIcon(p, offsets[i]), title: p.name, keyboard: true })
        : L.circleMarker(places[i], { radius: 4, color: '#5b9cff', weight: 1, fillOpacity: 0.8 });
      marker.on('click', () => {
        picked = i;
        mark();
        setChosen(p);
        placeCard();
      });
      // A pin has the focus like a button and opens like one (Leaflet's own Enter opens a popup).
      marker.on('keydown', (e) => {
        const key = (e as L.LeafletKeyboardEvent).originalEvent;
        if (key.key !== 'Enter' && key.key !== ' ') return;
        key.preventDefault();
        picked = i;
        mark();
        setChosen(p);
        placeCard();
      });
      marker.addTo(view);
      return marker;
    });
    // The pin whose card is open stands out and above its neighbours.
    const mark = () => {
      if (!thumbnails) return;
      markers.forEach((m, i) => {
        const pin = m as L.Marker;
        pin.getElement()?.classList.toggle('chosen', i === picked);
        pin.setZIndexOffset(i === picked ? 1000 : 0);
      });
    };
    // Pins that would cover each other at this zoom stand in a ring around their place, so
    // each one can be seen and clicked.
    const layout = () => {
      if (thumbnails) {
        const zoom = view.getZoom();
        offsets = spreadPins(
          places.map((at) => view.project(at, zoom)),
          PIN + 2,
        );
        markers.forEach((m, i) => (m as L.Marker).setIcon(pinIcon(map.photos[i], offsets[i])));
        mark();
      }
      setBeyondDetail(view.getZoom() > OUTLINE_DETAIL_ZOOM);
      placeCard();
    };
    layout();
    view.on('zoomend', layout);
    view.on('move', placeCard);
    const first = longitudes[0] ?? 0;
    for (const h of map.hotspots) {
      const lon = h.lon - 360 * Math.round((h.lon - first) / 360);
      L.circle([h.lat, lon], { radius: h.radius, color: '#e8b04b', weight: 2, fillOpacity: 0.15, interactive: false })
        .bindTooltip(String(h.count), { permanent: true, direction: 'center', className: 'hotspot-count' })
        .addTo(view);
    }
    leaflet.current = {
      fit() {
        if (bounds.isValid()) view.fitBounds(bounds, { padding: [32, 32], maxZoom: 12 });
      },
      unpick() {
        picked = -1;
        mark();
      },
    };
    const observer = new ResizeObserver(() => {
      view.invalidateSize();
      placeCard();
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
