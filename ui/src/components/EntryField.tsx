import type { CSSProperties } from 'react';
import { accentButton } from './styles';

export interface EntryFieldProps {
  label: string;
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
  /** Enter in the field does what the button does. */
  onSubmit: () => void;
  action: string;
  inputStyle?: CSSProperties;
}

/** A one-line text field with the button that takes its text, focused when it appears. */
export default function EntryField({ label, placeholder, value, onChange, onSubmit, action, inputStyle }: EntryFieldProps) {
  return (
    <div style={{ display: 'flex', gap: 8 }}>
      <input
        aria-label={label}
        placeholder={placeholder}
        autoFocus
        spellCheck={false}
        className="quor-field"
        value={value}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            onSubmit();
          }
        }}
        style={{
          flex: 1,
          minWidth: 0,
          padding: '8px 10px',
          borderRadius: 8,
          background: 'rgba(255,255,255,0.05)',
          border: '1px solid rgba(255,255,255,0.1)',
          ...inputStyle,
        }}
      />
      <button type="button" onClick={onSubmit} style={{ ...accentButton, padding: '8px 14px' }}>
        {action}
      </button>
    </div>
  );
}
