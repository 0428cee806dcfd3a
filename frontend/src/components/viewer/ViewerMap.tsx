// A small map of where the photo was taken: the bundled land outline of the photo map (nothing
// is fetched from a tile server) with one pin. Loaded only when a photo with a position is shown.

import 'leaflet/dist/leaflet.css';
import './viewer.css';

import L from 'leaflet';
import { useEffect, useRef } from 'react';
import { feature } from 'topojson-client';
import type { GeometryCollection, Topology } from 'topojson-specification';
import land from 'world-atlas/land-110m.json';

import { flatOutline, OUTLINE_DETAIL_ZOOM } from '../../views/explore/explore';

const outline = {
  type: 'MultiPolygon' as const,
  coordinates: flatOutline(
    feature(land as unknown as Topology, (land as unknown as Topology).objects.land as GeometryCollection),
  ),
};

/** The zoom the map opens at: a country's width around the pin. */
const START_ZOOM = 4;

export default function ViewerMap({ lat, lon, label }: { lat: number; lon: number; label: string }) {
  const host = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const view = L.map(host.current!, {
      center: [lat, lon],
      zoom: START_ZOOM,
      minZoom: 1,
      // Past this zoom the outline has nothing more to show.
      maxZoom: OUTLINE_DETAIL_ZOOM,
      scrollWheelZoom: false,
      attributionControl: true,
    });
    view.attributionControl.setPrefix(false);
    // Rings unwrapped across the antimeridian may lie a turn away: drawn three times over, every
    // coast is where the pin is.
    for (const shift of [-360, 0, 360]) {
      L.geoJSON(outline, {
        coordsToLatLng: (c) => L.latLng(c[1], c[0] + shift),
        style: { color: '#4a4c55', weight: 1, fillColor: '#2b2c32', fillOpacity: 1 },
        interactive: false,
        attribution: shift === 0 ? 'Natural Earth · public domain' : undefined,
      }).addTo(view);
    }
    L.circleMarker([lat, lon], {
      radius: 6,
      color: '#18191d',
      weight: 2,
      fillColor: '#5b9cff',
      fillOpacity: 1,
      interactive: false,
    }).addTo(view);
    const observer = new ResizeObserver(() => view.invalidateSize());
    observer.observe(host.current!);
    return () => {
      observer.disconnect();
      view.remove();
    };
  }, [lat, lon]);

  return <div className="viewer-map" ref={host} role="img" aria-label={label} data-testid="viewer-map" />;
}
