// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, expect, test, vi } from 'vitest';

import { Modal } from './Modal';

afterEach(cleanup);

function layer(name: string, onClose: () => void) {
  return (
    <Modal labelledBy={`${name}-title`} onClose={onClose}>
      <h2 id={`${name}-title`}>{name}</h2>
      <button type="button">{`${name} action`}</button>
    </Modal>
  );
}

test.each([
  { name: 'inside the layer', where: () => screen.getByRole('button', { name: 'viewer action' }) },
  // A button that became disabled while it worked leaves the focus on the body.
  { name: 'astray on the body', where: () => document.body },
])('Escape closes the layer with the focus $name', ({ where }) => {
  const onClose = vi.fn();
  render(layer('viewer', onClose));
  const target = where();
  target.focus();
  fireEvent.keyDown(target, { key: 'Escape' });
  expect(onClose).toHaveBeenCalledTimes(1);
});

test('only the topmost layer answers Escape, and Tab from the body comes back into it', () => {
  const below = vi.fn();
  const above = vi.fn();
  render(
    <>
      {layer('viewer', below)}
      {layer('dialog', above)}
    </>,
  );
  document.body.focus();
  fireEvent.keyDown(document.body, { key: 'Tab' });
  expect(document.activeElement).toBe(screen.getByRole('button', { name: 'dialog action' }));
  fireEvent.keyDown(document.body, { key: 'Escape' });
  expect(above).toHaveBeenCalledTimes(1);
  expect(below).not.toHaveBeenCalled();
});
