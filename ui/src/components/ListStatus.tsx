import type { ReactNode } from 'react';
import { Spinner } from './icons';

/** Stands in a list's place while the list is fetched. */
export function ListLoading() {
  return (
    <div className="list-loading">
      <Spinner />
    </div>
  );
}

/** Says that a fetched list has nothing in it, and what to do about it. */
export function EmptyList({ children }: { children: ReactNode }) {
  return <div className="list-empty">{children}</div>;
}
