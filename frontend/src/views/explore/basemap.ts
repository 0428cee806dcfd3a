// The offline base map: Natural Earth's land at 1:110 million, filled, with its coastline, and
// the borders between its countries, both ready for a flat map.

import { feature, mesh } from 'topojson-client';
import type { GeometryCollection, Topology } from 'topojson-specification';
import world from 'world-atlas/countries-110m.json';

import { flatOutline, unwrapRing } from './explore';

export const LAND_COLOUR = '#2b2c32';
export const COAST_COLOUR = '#6a6d79';
export const BORDER_COLOUR = '#50525c';

const topology = world as unknown as Topology;
const countries = topology.objects.countries as GeometryCollection;

export const basemap = {
  // Its rings unwrapped across the antimeridian, so that no edge runs across the whole map.
  land: {
    type: 'MultiPolygon' as const,
    coordinates: flatOutline(feature(topology, topology.objects.land as GeometryCollection)),
  },
  // Every border between two countries once; coastlines are the land's own edge.
  borders: {
    type: 'MultiLineString' as const,
    coordinates: mesh(topology, countries, (a, b) => a !== b).coordinates.map(unwrapRing),
  },
};
