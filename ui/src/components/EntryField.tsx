
export interface EntryFieldProps {
  label: string;
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
  /** Enter in the field does what the button does. */
  onSubmit: () => void;
  action: string;
  /** What the caller's field adds: its type. */
  inputClassName?: string;
}

/**
 * A one-line text field with the button that takes its text: its dialog's main field, focused
 * when it appears and given the keyboard again when the control that had it goes.
 */
export default function EntryField({ label, placeholder, value, onChange, onSubmit, action, inputClassName }: EntryFieldProps) {
  return (
    <div className="entry-field">
      <input
        aria-label={label}
        placeholder={placeholder}
        autoFocus
        data-main-field
        spellCheck={false}
        className={inputClassName ? `quor-field ${inputClassName}` : 'quor-field'}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            onSubmit();
          }
        }}
      />
      <button type="button" onClick={onSubmit} className="accent-button">
        {action}
      </button>
    </div>
  );
}
