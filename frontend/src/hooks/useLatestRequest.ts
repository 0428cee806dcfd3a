// The request numbers of one component: only the answer to its newest request counts, and
// none counts once the component is gone.

import { useEffect, useState } from 'react';

import { Latest } from '../shell/jobs';

export function useLatestRequest(): Latest {
  const [latest] = useState(() => new Latest());
  useEffect(() => () => latest.cancel(), [latest]);
  return latest;
}
