import { colors, withAlpha } from '../theme';

export interface SafetyBadgeProps {
  safety?: string;
  blocked: boolean;
}

interface BadgeRow {
  label: string;
  color: string;
  icon: string;
}

const badges: Record<string, BadgeRow> = {
  blocked: { label: 'Blocked', color: colors.danger, icon: '\u2718' },
  dangerous: { label: 'Dangerous', color: colors.danger, icon: '\u26A0' },
  caution: { label: 'Caution', color: colors.warning, icon: '\u26A0' },
  safe: { label: 'Safe', color: colors.success, icon: '\u2714' },
};

/** A rating the table does not know, or none, reads as "Safe". */
export function badgeFor(safety: string | undefined, blocked: boolean): BadgeRow {
  const key = blocked ? 'blocked' : (safety ?? 'safe');
  return Object.prototype.hasOwnProperty.call(badges, key) ? badges[key] : badges.safe;
}

export default function SafetyBadge({ safety, blocked }: SafetyBadgeProps) {
  const { label, color, icon } = badgeFor(safety, blocked);
  return (
    <span
      data-testid="safety-badge"
      style={{
        display: 'inline-flex',
        alignItems: 'center',
        gap: 4,
        padding: '2px 8px',
        borderRadius: 9999,
        fontSize: 12,
        fontWeight: 600,
        color,
        background: withAlpha(color, 0x26 / 0xff),
      }}
    >
      <span aria-hidden="true">{icon}</span>
      {label}
    </span>
  );
}
