// A month heading across the full width of a date-sorted grid.

import './timeline.css';

export function DateHeading({ label, offset }: { label: string; offset: number }) {
  return (
    <li className="date-heading" data-list-offset={offset}>
      <h3>{label}</h3>
    </li>
  );
}
