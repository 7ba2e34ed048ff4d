// The button under a message or a notice: "gate" for a go-ahead, "quiet" for a side action.

export function ActionButton({
  label,
  variant,
  onClick,
  disabled = false,
}: {
  label: string;
  variant: 'gate' | 'quiet';
  onClick: () => void;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      className={`murn-action murn-action-${variant}`}
      data-action-button={label}
      disabled={disabled}
      onClick={onClick}
    >
      {label}
    </button>
  );
}
