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
import { shiftedLongitudes } from './explore';

const THUMBNAIL_PINS = 500;

const outline = feature(land as unknown as Topology, (land as unknown as Topology).objects.land as GeometryCollection);

function thumbnailPin(p: MapPhoto): HTMLElement {
  const img = document.createElement('img');
  img.src = mediaUrl('thumb', p.id);
  img.width = img.height = 29;
  img.alt = '';
  return img;
}

interface Props {
  map: PhotoMap;
  onOpen: (photo: MapPhoto) => void;
}

export function PhotoMapCanvas({ map, onOpen }: Props) {
  const host = useRef<HTMLDivElement>(null);
  const leaflet = useRef<{ fit(): void } | null>(null);
  const [chosen, setChosen] = useState<MapPhoto | null>(null);

  useEffect(() => {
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
        style: { color: '#34353c', weight: 1, fillColor: '#2b2c32', fillOpacity: 1 },
        interactive: false,
        attribution: shift === 0 ? 'Offline basemap · Natural Earth · public domain' : undefined,
      }).addTo(view);
    }

    const longitudes = shiftedLongitudes(map.photos);
    const bounds = L.latLngBounds([]);
    map.photos.forEach((p, i) => {
      const at = L.latLng(p.lat, longitudes[i]);
      bounds.extend(at);
      const marker =
        map.photos.length <= THUMBNAIL_PINS
          ? L.marker(at, {
              icon: L.divIcon({
                className: 'map-pin',
                html: thumbnailPin(p),
                iconSize: [29, 29],
                iconAnchor: [14, 14],
              }),
              title: p.name,
              keyboard: true,
            })
          : L.circleMarker(at, { radius: 4, color: '#5b9cff', weight: 1, fillOpacity: 0.8 });
      marker.on('click', () => setChosen(p));
      // A pin has the focus like a button and opens like one (Leaflet's own Enter opens a popup).
      marker.on('keydown', (e) => {
        const key = (e as L.LeafletKeyboardEvent).originalEvent;
        if (key.key !== 'Enter' && key.key !== ' ') return;
        key.preventDefault();
        setChosen(p);
      });
      marker.addTo(view);
    });
    const first = longitudes[0] ?? 0;
    for (const h of map.hotspots) {
      const lon = h.lon - 360 * Math.round((h.lon - first) / 360);
      L.circle([h.lat, lon], { radius: h.radius, color: '#e8b04b', weight: 2, fillOpacity: 0.15 })
        .bindTooltip(String(h.count), { permanent: true, direction: 'center', className: 'hotspot-count' })
        .addTo(view);
    }
    leaflet.current = {
      fit() {
        if (bounds.isValid()) view.fitBounds(bounds, { padding: [32, 32], maxZoom: 12 });
      },
    };
    const observer = new ResizeObserver(() => view.invalidateSize());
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
        <button type="button" className="button secondary small" onClick={() => leaflet.current?.fit()} disabled={map.photos.length === 0}>
          Fit all pins
        </button>
      </div>
      {chosen && (
        <aside className="map-details" aria-label="Photo details">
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
            <button type="button" className="button quiet small" onClick={() => setChosen(null)}>
              Close details
            </button>
          </div>
        </aside>
      )}
    </div>
  );
}
