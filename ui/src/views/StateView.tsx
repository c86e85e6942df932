import { useEffect, useState } from "react";
import { onCameraState, subscribe } from "../bridge";

const WAITING_TEXT = [
  "Состояние ещё не пришло.",
  "",
  "Опрос идёт раз в секунду — если ничего не появляется,",
  "смотрите строку статуса в настройках.",
].join("\n");

export function StateView() {
  const [body, setBody] = useState<string | null>(null);
  const [stamp, setStamp] = useState<string | null>(null);

  useEffect(
    () =>
      subscribe(
        onCameraState((text) => {
          setBody(text);
          setStamp(new Date().toLocaleTimeString());
        }),
      ),
    [],
  );

  return (
    <div className="state">
      <div className="state__header">
        <span>Состояние камеры</span>
        <span className="state__stamp">{stamp === null ? "жду данных…" : `обновлено ${stamp}`}</span>
      </div>
      <pre className="state__body">{body ?? WAITING_TEXT}</pre>
    </div>
  );
}
