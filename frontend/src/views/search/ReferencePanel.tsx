// The reference image of a search, with its crop frame and controls.

import { Crop as CropIcon, X } from 'lucide-react';
import { useState } from 'react';

import type { Crop } from '../../api';
import { CropControls } from './CropControls';
import { referenceUrl } from './search';

export function ReferencePanel({
  reference,
  crop,
  searching,
  onCrop,
  onRemove,
}: {
  reference: { name: string; version: number };
  crop: Crop;
  searching: boolean;
  onCrop: (c: Crop) => void;
  onRemove: () => void;
}) {
  const [cropping, setCropping] = useState(false);
  const whileSearching = searching ? 'A search is running' : undefined;
  return (
    <div className="reference">
      <div className="reference-image">
        <img src={referenceUrl(reference.version)} alt={`Reference ${reference.name}`} />
        <div
          className="crop-frame"
          data-testid="crop-frame"
          style={{
            left: `${crop.x * 100}%`,
            top: `${crop.y * 100}%`,
            width: `${crop.w * 100}%`,
            height: `${crop.h * 100}%`,
          }}
        />
      </div>
      <div className="reference-side">
        <p className="reference-name">{reference.name}</p>
        <div className="toolbar">
          <button
            type="button"
            className="button secondary small"
            aria-expanded={cropping}
            disabled={searching}
            title={whileSearching}
            onClick={() => setCropping((c) => !c)}
          >
            <CropIcon size={16} aria-hidden="true" />
            {cropping ? 'Hide crop controls' : 'Crop'}
          </button>
          <button
            type="button"
            className="button quiet small"
            disabled={searching}
            title={whileSearching}
            onClick={onRemove}
          >
            <X size={16} aria-hidden="true" />
            Remove reference
          </button>
        </div>
        {cropping && <CropControls crop={crop} disabled={searching} onChange={onCrop} />}
      </div>
    </div>
  );
}
