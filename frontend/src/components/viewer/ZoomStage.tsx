// The viewer's picture with its zoom: fitted at first, 100 % or any scale up to 800 % by the
// buttons, the wheel or a pinch, and moved by dragging. The preview is drawn until the scale
// needs more pixels than it has; then the full rendition is fetched and laid over it.

import { Maximize, ZoomIn, ZoomOut } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';

import type { PhotoDetail } from '../../api';
import { mediaUrl } from '../../media';
import { inTextField } from './useViewerPosition';
import './viewer.css';
import {
  fittedView,
  fitScale,
  MAX_SCALE,
  needsFull,
  panBy,
  pinchView,
  renditionSize,
  zoomAbout,
  type Size,
  type View,
} from './zoom';

const STEP = 1.5;

/** The size the full rendition will have, from the photo's metadata when it has one. */
function knownSize(photo: PhotoDetail): Size | null {
  const { width, height } = photo.metadata ?? {};
  if (typeof width !== 'number' || typeof height !== 'number' || width <= 0 || height <= 0) return null;
  return renditionSize(width, height);
}

export function ZoomStage({ photo }: { photo: PhotoDetail }) {
  const stageRef = useRef<HTMLDivElement>(null);
  const [stage, setStage] = useState<Size>({ w: 0, h: 0 });
  // Without dimensions in the metadata, the preview's own size stands in until the full
  // rendition says better.
  const [measured, setMeasured] = useState<Size | null>(null);
  const picture = knownSize(photo) ?? measured;
  const [view, setView] = useState<View | null>(null);
  const [fitted, setFitted] = useState(true);
  const [wantFull, setWantFull] = useState(false);
  const [fullShown, setFullShown] = useState(false);
  const [dragging, setDragging] = useState(false);

  useLayoutEffect(() => {
    const el = stageRef.current!;
    const measure = () => setStage({ w: el.clientWidth, h: el.clientHeight });
    measure();
    // Where the stage cannot be observed (a page without layout), the window's size stands in.
    if (typeof ResizeObserver === 'undefined') {
      window.addEventListener('resize', measure);
      return () => window.removeEventListener('resize', measure);
    }
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  // A fitted picture stays fitted as the window changes; a zoomed one keeps its scale.
  const ready = picture && stage.w > 0 && stage.h > 0;
  const current: View | null = !ready
    ? null
    : fitted || !view
      ? fittedView(picture, stage)
      : panBy(view, 0, 0, picture, stage);
  const latest = useRef({ current, picture, stage });
  latest.current = { current, picture, stage };

  useEffect(() => {
    if (current && picture && needsFull(current, picture)) setWantFull(true);
  }, [current, picture]);

  const apply = useCallback((change: (v: View, picture: Size, stage: Size) => View) => {
    const { current: v, picture: p, stage: s } = latest.current;
    if (!v || !p) return;
    const next = change(v, p, s);
    // Several moves may arrive before the next render: each builds on the one before.
    latest.current = { current: next, picture: p, stage: s };
    setView(next);
    setFitted(next.scale <= fitScale(p, s) + 1e-9);
  }, []);

  const zoomTo = useCallback(
    (scale: number, at?: { x: number; y: number }) =>
      apply((v, p, s) => zoomAbout(v, scale, at?.x ?? s.w / 2, at?.y ?? s.h / 2, p, s)),
    [apply],
  );

  // The wheel zooms about the pointer; the listener is not passive so the page does not scroll.
  useEffect(() => {
    const el = stageRef.current!;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const v = latest.current.current;
      if (!v) return;
      const lines = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? 400 : 1;
      const box = el.getBoundingClientRect();
      zoomTo(v.scale * Math.exp(-e.deltaY * lines * 0.002), { x: e.clientX - box.left, y: e.clientY - box.top });
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
  }, [zoomTo]);

  // One pointer drags, two pinch: the scale follows their distance about their middle.
  const pointers = useRef(new Map<number, { x: number; y: number }>());
  const pinch = useRef<{ view: View; distance: number; middle: { x: number; y: number } } | null>(null);
  const local = (e: { clientX: number; clientY: number }) => {
    const box = stageRef.current!.getBoundingClientRect();
    return { x: e.clientX - box.left, y: e.clientY - box.top };
  };
  const fingers = () => {
    const [a, b] = [...pointers.current.values()];
    return { distance: Math.hypot(a.x - b.x, a.y - b.y), middle: { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 } };
  };
  const beginPinch = () => {
    const v = latest.current.current;
    pinch.current = pointers.current.size === 2 && v ? { view: v, ...fingers() } : null;
  };
  const onPointerDown = (e: React.PointerEvent) => {
    if (e.pointerType === 'mouse' && e.button !== 0) return;
    e.currentTarget.setPointerCapture(e.pointerId);
    pointers.current.set(e.pointerId, local(e));
    beginPinch();
    setDragging(true);
  };
  const onPointerMove = (e: React.PointerEvent) => {
    const before = pointers.current.get(e.pointerId);
    if (!before) return;
    const at = local(e);
    pointers.current.set(e.pointerId, at);
    const started = pinch.current;
    if (pointers.current.size === 1) {
      apply((v, p, s) => panBy(v, at.x - before.x, at.y - before.y, p, s));
    } else if (pointers.current.size === 2 && started) {
      const now = fingers();
      apply((_v, p, s) => pinchView(started.view, started, now, p, s));
    }
  };
  const onPointerUp = (e: React.PointerEvent) => {
    pointers.current.delete(e.pointerId);
    beginPinch();
    if (pointers.current.size === 0) setDragging(false);
  };

  const fit = useCallback(() => {
    setFitted(true);
    setView(null);
  }, []);

  // The keys of the buttons below: + and - step, 0 fits, 1 shows 100 %.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (inTextField(e.target) || e.altKey || e.ctrlKey || e.metaKey) return;
      // The small map zooms itself with + and - while it has the focus.
      if (e.target instanceof Element && e.target.closest('.leaflet-container')) return;
      const v = latest.current.current;
      if (!v) return;
      if (e.key === '+' || e.key === '=') zoomTo(v.scale * STEP);
      else if (e.key === '-') zoomTo(v.scale / STEP);
      else if (e.key === '0') fit();
      else if (e.key === '1') zoomTo(1);
      else return;
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [zoomTo, fit]);
  const percent = current ? Math.round(current.scale * 100) : 0;
  const fitting = !current || fitted;
  const pannable =
    !!current && !!picture && (picture.w * current.scale > stage.w + 0.5 || picture.h * current.scale > stage.h + 0.5);

  return (
    <div className="zoom">
      <div
        ref={stageRef}
        className={`zoom-stage${pannable ? ' pannable' : ''}${dragging && pannable ? ' dragging' : ''}`}
        data-testid="viewer-zoom-stage"
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={onPointerUp}
        onDoubleClick={(e) => {
          const at = local(e);
          if (fitting) zoomTo(1, at);
          else fit();
        }}
      >
        <div
          className="zoom-layer"
          data-testid="viewer-zoom-layer"
          style={
            current && picture
              ? {
                  width: picture.w,
                  height: picture.h,
                  transform: `translate(${current.x}px, ${current.y}px) scale(${current.scale})`,
                }
              : { visibility: 'hidden' }
          }
        >
          <img
            src={mediaUrl('preview', photo.id)}
            alt={photo.name}
            draggable={false}
            onLoad={(e) => {
              const img = e.currentTarget;
              if (!measured) setMeasured({ w: img.naturalWidth, h: img.naturalHeight });
            }}
          />
          {wantFull && (
            <img
              className={`zoom-full${fullShown ? ' shown' : ''}`}
              src={mediaUrl('full', photo.id)}
              alt=""
              draggable={false}
              data-testid="viewer-full"
              onLoad={(e) => {
                const img = e.currentTarget;
                if (!knownSize(photo)) setMeasured({ w: img.naturalWidth, h: img.naturalHeight });
                setFullShown(true);
              }}
            />
          )}
        </div>
      </div>
      <div className="zoom-controls" role="group" aria-label="Zoom">
        <button
          type="button"
          className="icon-button"
          aria-label="Zoom out"
          title="Zoom out (-)"
          disabled={!current || fitting}
          onClick={() => current && zoomTo(current.scale / STEP)}
        >
          <ZoomOut size={16} aria-hidden="true" />
        </button>
        <span className="zoom-level" data-testid="viewer-zoom">
          {percent} %
        </span>
        <button
          type="button"
          className="icon-button"
          aria-label="Zoom in"
          title="Zoom in (+)"
          disabled={!current || current.scale >= MAX_SCALE}
          onClick={() => current && zoomTo(current.scale * STEP)}
        >
          <ZoomIn size={16} aria-hidden="true" />
        </button>
        <button type="button" className="button quiet small" aria-pressed={fitting} disabled={!current} onClick={fit}>
          <Maximize size={16} aria-hidden="true" />
          Fit
        </button>
        <button
          type="button"
          className="button quiet small"
          aria-pressed={!!current && Math.abs(current.scale - 1) < 1e-9}
          title="Actual size (1)"
          disabled={!current}
          onClick={() => zoomTo(1)}
        >
          100 %
        </button>
      </div>
    </div>
  );
}
