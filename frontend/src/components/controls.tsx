// The form controls every view draws the same way: a labelled list, the category list, the
// search box and a button that asks before it acts.

import type { ButtonHTMLAttributes, ReactNode } from 'react';

import type { Category } from '../api';
import { useActions, type Confirmation } from '../shell/context';

/** A labelled drop-down list of OPTIONS, value and text each. */
export function Select<T extends string>({
  label,
  ariaLabel,
  value,
  options,
  onChange,
  disabled,
  className = 'field inline',
}: {
  label: ReactNode;
  ariaLabel?: string;
  value: T;
  options: readonly (readonly [T, string])[];
  onChange: (value: T) => void;
  disabled?: boolean;
  className?: string;
}) {
  return (
    <label className={className}>
      <span>{label}</span>
      <select aria-label={ariaLabel} value={value} disabled={disabled} onChange={(e) => onChange(e.target.value as T)}>
        {options.map(([v, text]) => (
          <option key={v} value={v}>
            {text}
          </option>
        ))}
      </select>
    </label>
  );
}

/** The category list of a scope, or of an assignment: ALL names the choice of no category (the
 *  empty id). */
export function CategorySelect({
  label,
  all,
  categories,
  value,
  onChange,
  className = 'field inline',
  labelClassName,
}: {
  label: string;
  all: 'All categories' | 'Entire library' | 'Uncategorized';
  categories: readonly Category[];
  value: string;
  onChange: (categoryId: string) => void;
  /** Null for a bare label, as in a toolbar that lays its labels out itself. */
  className?: string | null;
  /** The label text's class ("sr-only" where the select speaks for itself). */
  labelClassName?: string;
}) {
  return (
    <label className={className ?? undefined}>
      <span className={labelClassName}>{label}</span>
      <select aria-label={label} value={value} onChange={(e) => onChange(e.target.value)}>
        <option value="">{all}</option>
        {categories.map((c) => (
          <option key={c.id} value={c.id}>
            {c.name}
          </option>
        ))}
      </select>
    </label>
  );
}

/** A search box whose LABEL is its accessible name; the placeholder repeats it unless given. */
export function SearchField({
  label,
  placeholder = label,
  hiddenLabel = label,
  value,
  onChange,
  maxLength,
  className = 'field inline grow',
}: {
  label: string;
  placeholder?: string;
  /** The label's own text, for screen readers only. */
  hiddenLabel?: string;
  value: string;
  onChange: (text: string) => void;
  maxLength?: number;
  className?: string;
}) {
  return (
    <label className={className}>
      <span className="sr-only">{hiddenLabel}</span>
      <input
        type="search"
        placeholder={placeholder}
        aria-label={label}
        maxLength={maxLength}
        value={value}
        onChange={(e) => onChange(e.target.value)}
      />
    </label>
  );
}

/** A button that opens the confirmation REQUEST instead of acting at once. */
export function ConfirmButton({
  request,
  className = 'button secondary danger-text',
  children,
  ...button
}: {
  request: () => Confirmation;
  className?: string;
  children: ReactNode;
} & Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'onClick' | 'type' | 'className' | 'children'>) {
  const { confirm } = useActions();
  return (
    <button type="button" className={className} {...button} onClick={() => confirm(request())}>
      {children}
    </button>
  );
}
