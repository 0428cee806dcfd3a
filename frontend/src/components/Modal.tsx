// A modal layer: focus moves in and is trapped, Escape closes the topmost layer wherever the
// focus is, and on close the focus goes back where it was.

import { useEffect, useRef, type ReactNode } from 'react';

const focusable =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** The layers shown, the topmost last: only it answers Escape. */
const open: HTMLElement[] = [];

export function Modal({
  labelledBy,
  onClose,
  className = 'dialog',
  backdrop = 'backdrop',
  initialFocus,
  children,
}: {
  labelledBy: string;
  onClose: () => void;
  className?: string;
  backdrop?: string;
  /** A selector inside the dialog that gets the focus first; else the first control. */
  initialFocus?: string;
  children: ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  // The focus is placed once, when the layer opens: a later selector is not used.
  const initial = useRef(initialFocus);

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const root = ref.current!;
    const first =
      (initial.current && root.querySelector<HTMLElement>(initial.current)) ||
      root.querySelector<HTMLElement>(focusable);
    (first ?? root).focus();
    open.push(root);
    // The last control inside that had the focus, to give it back when it went astray.
    let last: HTMLElement | null = first ?? root;
    const onFocusIn = (e: FocusEvent) => {
      if (e.target instanceof HTMLElement && root.contains(e.target)) last = e.target;
    };
    // Escape and Tab are read on the window: a control that became disabled or went away while
    // it had the focus (a button busy with its action, a list redrawn) leaves the focus on the
    // body, where the layer's own handlers would never hear them.
    const onWindowKey = (e: KeyboardEvent) => {
      if (open[open.length - 1] !== root || e.defaultPrevented) return;
      const astray = !root.contains(document.activeElement);
      if (e.key === 'Escape') {
        e.preventDefault();
        close.current();
      } else if (e.key === 'Tab' && astray) {
        e.preventDefault();
        const back =
          last && last.isConnected && root.contains(last) && !(last as HTMLButtonElement).disabled
            ? last
            : root.querySelector<HTMLElement>(focusable);
        (back ?? root).focus();
      }
    };
    root.addEventListener('focusin', onFocusIn);
    window.addEventListener('keydown', onWindowKey);
    return () => {
      root.removeEventListener('focusin', onFocusIn);
      window.removeEventListener('keydown', onWindowKey);
      open.splice(open.indexOf(root), 1);
      if (before && before.isConnected) before.focus();
    };
  }, []);

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key !== 'Tab') return;
    const items = Array.from(ref.current!.querySelectorAll<HTMLElement>(focusable)).filter(
      (el) => el.offsetParent !== null || el === document.activeElement,
    );
    if (items.length === 0) {
      e.preventDefault();
      return;
    }
    const firstItem = items[0];
    const lastItem = items[items.length - 1];
    if (e.shiftKey && (document.activeElement === firstItem || !ref.current!.contains(document.activeElement))) {
      e.preventDefault();
      lastItem.focus();
    } else if (!e.shiftKey && document.activeElement === lastItem) {
      e.preventDefault();
      firstItem.focus();
    }
  };

  return (
    <div className={backdrop}>
      <div
        ref={ref}
        className={className}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        {children}
      </div>
    </div>
  );
}
