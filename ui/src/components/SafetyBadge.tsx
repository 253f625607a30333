export interface SafetyBadgeProps {
  safety?: string;
  blocked: boolean;
}

type Rating = 'blocked' | 'dangerous' | 'caution' | 'safe';

interface BadgeRow {
  rating: Rating;
  label: string;
  icon: string;
}

// Each rating's colour is the stylesheet's, keyed by data-rating.
const badges: Record<Rating, BadgeRow> = {
  blocked: { rating: 'blocked', label: 'Blocked', icon: '\u2718' },
  dangerous: { rating: 'dangerous', label: 'Dangerous', icon: '\u26A0' },
  caution: { rating: 'caution', label: 'Caution', icon: '\u26A0' },
  safe: { rating: 'safe', label: 'Safe', icon: '\u2714' },
};

/** A rating the table does not know, or none, reads as "Safe". */
export function badgeFor(safety: string | undefined, blocked: boolean): BadgeRow {
  const key = blocked ? 'blocked' : (safety ?? 'safe');
  return Object.prototype.hasOwnProperty.call(badges, key) ? badges[key as Rating] : badges.safe;
}

export default function SafetyBadge({ safety, blocked }: SafetyBadgeProps) {
  const { rating, label, icon } = badgeFor(safety, blocked);
  return (
    <span data-testid="safety-badge" data-rating={rating} className="safety-badge">
      <span aria-hidden="true">{icon}</span>
      {label}
    </span>
  );
}
