import { type InputHTMLAttributes, type ReactNode, useId } from "react";

type InputAttributes = Omit<InputHTMLAttributes<HTMLInputElement>, "id" | "onChange">;

/** A labelled text input of the screens' forms; `onChange` receives the new text. */
export function TextField({
  label,
  onChange,
  ...input
}: InputAttributes & { label: ReactNode; onChange: (text: string) => void }) {
  const id = useId();
  return (
    <div className="field">
      <label className="field__label" htmlFor={id}>
        {label}
      </label>
      <input id={id} {...input} onChange={(e) => onChange(e.target.value)} />
    </div>
  );
}
