import type { ReactNode } from 'react';
import { colors } from '../theme';
import { Spinner } from './icons';

/** Stands in a list's place while the list is fetched. */
export function ListLoading() {
  return (
    <div style={{ display: 'flex', justifyContent: 'center', padding: 24 }}>
      <Spinner />
    </div>
  );
}

/** Says that a fetched list has nothing in it, and what to do about it. */
export function EmptyList({ children }: { children: ReactNode }) {
  return <div style={{ fontSize: 13, color: colors.textSecondary, textAlign: 'center', padding: 16 }}>{children}</div>;
}
