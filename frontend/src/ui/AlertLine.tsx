// A failure said in a paragraph that screen readers announce; nothing while there is none.

export function AlertLine({ class: cls, text }: { class: string; text: string }) {
  if (text === '') return null;
  return (
    <p class={cls} role="alert">
      {text}
    </p>
  );
}
