// The sliders that crop the reference image.

import type { Crop } from '../../api';
import { MIN_SIDE } from './search';

const round2 = (n: number) => Math.round(n * 100) / 100;

export function CropControls({
  crop,
  disabled,
  onChange,
}: {
  crop: Crop;
  disabled: boolean;
  onChange: (c: Crop) => void;
}) {
  const slider = (label: string, key: keyof Crop, min: number, max: number) => (
    <label className="field slider-field">
      <span>
        {label} <span className="muted tabular">{crop[key].toFixed(2)}</span>
      </span>
      <input
        type="range"
        min={min}
        max={round2(max)}
        step={0.01}
        value={crop[key]}
        aria-label={label}
        disabled={disabled}
        onChange={(e) => onChange({ ...crop, [key]: Number(e.target.value) })}
      />
    </label>
  );
  return (
    <div className="crop-controls">
      {slider('Left', 'x', 0, 1 - crop.w)}
      {slider('Top', 'y', 0, 1 - crop.h)}
      {slider('Width', 'w', MIN_SIDE, 1 - crop.x)}
      {slider('Height', 'h', MIN_SIDE, 1 - crop.y)}
    </div>
  );
}
