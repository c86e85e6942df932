import {
  cloneElement,
  useCallback,
  useEffect,
  useId,
  useRef,
  useState,
  type ReactElement,
  type ReactNode,
} from "react";
import {
  autostartEnabled,
  closeSettings,
  detectionStatus,
  fetchCameras,
  forgetCertificate,
  loadConfig,
  onConfigUpdated,
  onDetectionStatus,
  onSettingsShown,
  previewOpacity,
  saveConfig,
  serverCertificate,
  setAutostart as sendAutostart,
  setConnected as sendConnected,
  subscribe,
  trustCertificate,
  trustedCertificate,
  type Camera,
  type Certificate,
  type Config,
  type DetectionConfig,
  type DetectionStatus,
  type ServerConfig,
} from "../bridge";
import { errorText, frontLog, userText } from "../frontlog";
import { shownName } from "../names";
import { useSettingsAutoHeight } from "./settingsAutoHeight";

type Status =
  | { kind: "idle" }
  | { kind: "busy" }
  | { kind: "error"; text: string }
  | { kind: "ok"; text: string };

const EDITED_HINT =
  "Реквизиты сервера изменились — проверьте их кнопкой «Подключиться», после этого настройки можно будет сохранить";

// The program's text for a certificate that nothing trusts: the one failure the user may
// settle by trusting the certificate.
export const UNTRUSTED_CERTIFICATE = "Сертификат сервера не заверен — ему нет доверия";

const IDLE: Status = { kind: "idle" };
const BUSY: Status = { kind: "busy" };

// Digits only after trimming, within the bounds; the value, or null when invalid.
export function parseBounded(text: string, max: number): number | null {
  const t = text.trim();
  if (!/^[0-9]+$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= max ? n : null;
}
const parsePort = (text: string) => parseBounded(text, 65535);
const parsePeriod = (text: string) => parseBounded(text, 86400);

function sameServer(a: ServerConfig, b: ServerConfig): boolean {
  return (
    a.host === b.host &&
    a.port === b.port &&
    a.protocol === b.protocol &&
    a.login === b.login &&
    a.password === b.password
  );
}

// After a verification: keep the chosen camera when it is still there, else take the first,
// and keep only the cycle cameras that are still there.
function fitToCameras(form: Config, cameras: Camera[]): Config {
  const ids = new Set(cameras.map((c) => c.id));
  const camera = form.camera !== null && ids.has(form.camera) ? form.camera : cameras[0].id;
  return {
    ...form,
    camera,
    cycle: { ...form.cycle, cameras: form.cycle.cameras.filter((id) => ids.has(id)) },
  };
}

// A labelled field: the caption above its one input or choice.
function Field(props: { label: ReactNode; className?: string; children: ReactElement<{ id?: string }> }) {
  const id = useId();
  return (
    <div className={`field${props.className ? ` ${props.className}` : ""}`}>
      <label htmlFor={id}>{props.label}</label>
      {cloneElement(props.children, { id })}
    </div>
  );
}

function Check(props: {
  label: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (checked: boolean) => void;
}) {
  return (
    <label className="field field--checkbox">
      <input
        type="checkbox"
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e) => props.onChange(e.target.checked)}
      />
      <span>{props.label}</span>
    </label>
  );
}

function Message({ status }: { status: Status }) {
  if (status.kind === "error")
    return <p className="settings__message settings__message--error">{status.text}</p>;
  if (status.kind === "ok")
    return <p className="settings__message settings__message--ok">{status.text}</p>;
  return null;
}

function CertificateRows({ cert }: { cert: Certificate }) {
  return (
    <dl className="settings__certificate">
      <dt>Кому выдан</dt>
      <dd>{cert.subject}</dd>
      <dt>Кем выдан</dt>
      <dd>{cert.issuer}</dd>
      <dt>Действует</dt>
      <dd>
        с {cert.validFrom} по {cert.validTo}
      </dd>
      <dt>SHA-256</dt>
      <dd className="settings__fingerprint">{cert.sha256}</dd>
    </dl>
  );
}

function DetectionRow({ detection }: { detection: DetectionStatus | null }) {
  if (!detection) return null;
  if (detection.error !== null)
    return (
      <p className="settings__message settings__message--error">
        Опрос детекции: {detection.error}
      </p>
    );
  if (!detection.polling)
    return <p className="settings__hint">Опрос выключен — отметьте нужные сигналы и сохраните</p>;
  if (detection.triggered)
    return <p className="settings__message settings__message--ok">Сейчас есть сигнал детекции</p>;
  return <p className="settings__hint">Опрос идёт, сигналов нет</p>;
}

export function SettingsView() {
  const [form, setForm] = useState<Config | null>(null);
  const [cameras, setCameras] = useState<Camera[]>([]);
  const [filter, setFilter] = useState("");
  const [status, setStatus] = useState<Status>(IDLE);
  const [detection, setDetection] = useState<DetectionStatus | null>(null);
  const [autostart, setAutostart] = useState<boolean | null>(null);
  const [portText, setPortText] = useState("");
  const [periodText, setPeriodText] = useState("");
  const [edited, setEdited] = useState(false);
  const [verified, setVerified] = useState<ServerConfig | null>(null);
  const [loaded, setLoaded] = useState<ServerConfig | null>(null);
  const [keptAs, setKeptAs] = useState<string | null>(null);
  // The certificate an untrusted server showed, offered for trust; the one trusted for the
  // form's server.
  const [offered, setOffered] = useState<Certificate | null>(null);
  const [trusted, setTrusted] = useState<Certificate | null>(null);
  // Raised by every verification, load and server edit; a verification applies its result
  // only while the counter still holds the value it set itself.
  const generation = useRef(0);

  const { rootRef, clamped } = useSettingsAutoHeight();

  // Resolves true when the details were verified and the result applied.
  const verify = useCallback(async (server: ServerConfig, announce: boolean) => {
    const g = ++generation.current;
    setStatus(BUSY);
    setOffered(null);
    try {
      const list = await fetchCameras(server);
      if (generation.current !== g) return false;
      setCameras(list);
      if (list.length === 0) {
        setVerified(null);
        setStatus({ kind: "error", text: "Сервер не вернул ни одной камеры" });
        return false;
      }
      setVerified(server);
      setForm((f) => f && fitToCameras(f, list));
      setStatus(announce ? { kind: "ok", text: `Камер найдено: ${list.length}` } : IDLE);
      return true;
    } catch (e) {
      if (generation.current !== g) return false;
      setCameras([]);
      setVerified(null);
      frontLog("error", `подключение к серверу: ${errorText(e)}`);
      setStatus({ kind: "error", text: `Не удалось подключиться: ${userText(e)}` });
      if (server.protocol === "https" && userText(e) === UNTRUSTED_CERTIFICATE) {
        try {
          const cert = await serverCertificate(server);
          if (generation.current === g) setOffered(cert);
        } catch (c) {
          frontLog("error", `сертификат сервера: ${errorText(c)}`);
        }
      }
      return false;
    }
  }, []);

  const load = useCallback(async () => {
    const boot = await loadConfig();
    setVerified(null);
    generation.current++;
    setForm(boot.config);
    setLoaded(boot.config.server);
    setKeptAs(boot.unreadableConfigKeptAs);
    setPortText(String(boot.config.server.port));
    setPeriodText(String(boot.config.cycle.periodSecs));
    setEdited(false);
    setFilter("");
    setStatus(IDLE);
    setCameras([]);
    if (boot.configured) await verify(boot.config.server, false);
  }, [verify]);

  useEffect(() => {
    autostartEnabled().then(setAutostart);

    const noMenu = (e: Event) => e.preventDefault();
    document.addEventListener("contextmenu", noMenu);

    // The status event may run before the reply of an earlier ask; the event is the newer.
    let heardStatus = false;
    detectionStatus().then((d) => {
      if (!heardStatus) setDetection(d);
    });
    const offDetection = subscribe(
      onDetectionStatus((d) => {
        heardStatus = true;
        setDetection(d);
      }),
    );

    load();
    const offShown = subscribe(onSettingsShown(() => void load()));

    const offUpdated = subscribe(
      onConfigUpdated((boot) => {
        const connected = boot.config.connected;
        setForm((f) => (f && f.connected !== connected ? { ...f, connected } : f));
      }),
    );

    return () => {
      document.removeEventListener("contextmenu", noMenu);
      offDetection();
      offShown();
      offUpdated();
    };
  }, [load]);

  const host = form?.server.host;
  const port = form?.server.port;
  const protocol = form?.server.protocol;
  useEffect(() => {
    setTrusted(null);
    if (host === undefined || port === undefined || protocol !== "https" || !host.trim()) return;
    let stale = false;
    trustedCertificate({ host, port, protocol, login: "", password: "" }).then(
      (cert) => {
        if (!stale) setTrusted(cert);
      },
      (e) => frontLog("error", `доверенный сертификат: ${errorText(e)}`),
    );
    return () => {
      stale = true;
    };
  }, [host, port, protocol]);

  if (!form) {
    return (
      <div className="settings settings--loading" ref={rootRef}>
        Загрузка…
      </div>
    );
  }

  const server = form.server;
  const cycleMode = form.cycle.enabled;
  const isVerified = verified !== null && sameServer(server, verified);
  const portValid = parsePort(portText) !== null;
  const periodValid = parsePeriod(periodText) !== null;
  const busy = status.kind === "busy";

  const blocker = (() => {
    if (!server.host.trim()) return "Укажите адрес сервера";
    if (!server.login.trim()) return "Укажите логин";
    if (!portValid) return "Исправьте Web-порт";
    if (!isVerified) return "Проверьте связь с сервером — нажмите «Подключиться»";
    if (cycleMode && !periodValid) return "Исправьте период смены камер";
    if (cycleMode && form.cycle.cameras.length === 0)
      return "Отметьте хотя бы одну камеру для цикла";
    if (!cycleMode && form.camera === null) return "Выберите камеру";
    return null;
  })();

  const editServer = (patch: Partial<ServerConfig>) => {
    setVerified(null);
    generation.current++;
    setEdited(true);
    setCameras([]);
    setStatus(IDLE);
    setForm((f) => f && { ...f, server: { ...f.server, ...patch } });
  };
  const edit = (patch: Partial<Config>) => setForm((f) => f && { ...f, ...patch });
  const editDetection = (patch: Partial<DetectionConfig>) =>
    setForm((f) => f && { ...f, detection: { ...f.detection, ...patch } });
  const setCycleCameras = (update: (ids: number[]) => number[]) =>
    setForm((f) => f && { ...f, cycle: { ...f.cycle, cameras: update(f.cycle.cameras) } });

  const disconnectMode = form.connected && isVerified;
  const connectText = busy ? "Подключаюсь…" : disconnectMode ? "Отключиться" : "Подключиться";
  const connectDisabled = busy || (!server.host.trim() && !disconnectMode);

  const connect = async () => {
    if (disconnectMode) {
      edit({ connected: false });
      try {
        await sendConnected(false);
      } catch (e) {
        frontLog("error", `отключение: ${errorText(e)}`);
        setStatus({ kind: "error", text: `Не удалось отключиться: ${userText(e)}` });
      }
      return;
    }
    const wasConnected = form.connected;
    const fresh = loaded === null || !sameServer(server, loaded);
    if (!(await verify(server, true))) return;
    // New details of a connected form wait for Save.
    if (wasConnected && fresh) return;
    edit({ connected: true });
    try {
      await sendConnected(true);
    } catch (e) {
      frontLog("error", `соединение: ${errorText(e)}`);
      setStatus({ kind: "error", text: `Не удалось подключиться: ${userText(e)}` });
    }
  };

  const trust = async () => {
    if (!offered) return;
    try {
      setTrusted(await trustCertificate(server, offered.sha256));
      setOffered(null);
    } catch (e) {
      frontLog("error", `доверие сертификату: ${errorText(e)}`);
      setOffered(null);
      setStatus({ kind: "error", text: `Не удалось доверять сертификату: ${userText(e)}` });
      return;
    }
    await connect();
  };

  const forget = async () => {
    try {
      await forgetCertificate(server);
      setTrusted(null);
    } catch (e) {
      frontLog("error", `забыть сертификат: ${errorText(e)}`);
      setStatus({ kind: "error", text: `Не удалось забыть сертификат: ${userText(e)}` });
    }
  };

  const save = async () => {
    if (blocker) return;
    setStatus(BUSY);
    const next =
      cycleMode && form.cycle.cameras.length > 0 ? { ...form, camera: form.cycle.cameras[0] } : form;
    try {
      await saveConfig(next);
      if (autostart !== null) await sendAutostart(autostart);
      await closeSettings();
    } catch (e) {
      frontLog("error", `сохранение настроек: ${errorText(e)}`);
      setStatus({ kind: "error", text: `Не удалось сохранить настройки: ${userText(e)}` });
    }
  };

  const query = filter.trim().toLowerCase();
  const shown = query ? cameras.filter((c) => c.name.toLowerCase().includes(query)) : cameras;
  const allShownInCycle = shown.every((c) => form.cycle.cameras.includes(c.id));
  const anyDetection = form.detection.motion || form.detection.people || form.detection.transport;

  return (
    <div className={`settings${clamped ? " settings--clamped" : ""}`} ref={rootRef}>
      <div className="settings__columns">
        <div className="settings__column">
          <h2 className="settings__title">Сервер</h2>
          {keptAs !== null && (
            <p className="settings__message settings__message--error settings__kept">
              Прежний файл настроек не прочитался, он сохранён: {keptAs}
            </p>
          )}
          <div className="settings__row settings__row--split">
            <Field label="Адрес сервера" className="field--grow">
              <input
                type="text"
                value={server.host}
                placeholder="192.168.1.10"
                onChange={(e) => editServer({ host: e.target.value })}
              />
            </Field>
            <Field label="Web-порт" className="field--port">
              <input
                type="text"
                inputMode="numeric"
                className={portValid ? undefined : "field__input--error"}
                value={portText}
                onChange={(e) => {
                  const text = e.target.value;
                  setPortText(text);
                  const port = parsePort(text);
                  if (port !== null) editServer({ port });
                }}
              />
            </Field>
          </div>
          {portValid ? (
            <p className="settings__hint">Порт веб-интерфейса «Тивры», по умолчанию 9786</p>
          ) : (
            <p className="settings__message settings__message--error">
              Web-порт — целое число от 1 до 65535
            </p>
          )}
          <div className="settings__row settings__row--split">
            <Field label="Логин" className="field--grow">
              <input
                type="text"
                value={server.login}
                onChange={(e) => editServer({ login: e.target.value })}
              />
            </Field>
            <Field label="Пароль" className="field--grow">
              <input
                type="password"
                value={server.password}
                onChange={(e) => editServer({ password: e.target.value })}
              />
            </Field>
          </div>
          <Field label="Протокол">
            <select
              value={server.protocol}
              onChange={(e) => editServer({ protocol: e.target.value as ServerConfig["protocol"] })}
            >
              <option value="http">HTTP</option>
              <option value="https">HTTPS</option>
            </select>
          </Field>
          <button
            type="button"
            className="settings__connect"
            disabled={connectDisabled}
            onClick={() => void connect()}
          >
            {connectText}
          </button>
          {edited && !isVerified && (
            <p className="settings__hint">{EDITED_HINT}</p>
          )}
          <Message status={status} />
          {offered && (
            <div className="settings__trust">
              <p className="settings__hint">
                Сервер показал сертификат, который никто не заверил. Сверьте его отпечаток с
                сертификатом сервера и, если он тот самый, доверьтесь ему:
              </p>
              <CertificateRows cert={offered} />
              <button type="button" className="settings__trust-button" onClick={() => void trust()}>
                Доверять этому сертификату
              </button>
            </div>
          )}
          {!offered && trusted && server.protocol === "https" && (
            <div className="settings__trust">
              <p className="settings__hint">Этому серверу доверен его собственный сертификат:</p>
              <CertificateRows cert={trusted} />
              <button type="button" className="settings__trust-button" onClick={() => void forget()}>
                Забыть сертификат
              </button>
            </div>
          )}

          <h2 className="settings__title">Виджет</h2>
          <Field label="Поток">
            <select value={form.stream} onChange={(e) => edit({ stream: e.target.value })}>
              <option value="sub">Дополнительный (экономит трафик)</option>
              <option value="main">Основной (максимальное качество)</option>
            </select>
          </Field>
          <Field label={`Непрозрачность: ${form.opacity}%`}>
            <input
              type="range"
              min={10}
              max={100}
              step={5}
              value={form.opacity}
              onChange={(e) => {
                const opacity = Number(e.target.value);
                edit({ opacity });
                previewOpacity(opacity);
              }}
            />
          </Field>
          <Check
            label="Запускать вместе с системой"
            checked={autostart === true}
            disabled={autostart === null}
            onChange={setAutostart}
          />
          {!cycleMode && (
            <>
              <h2 className="settings__title">Реакция на детекцию</h2>
              <Check
                label="Детектор движения"
                checked={form.detection.motion}
                onChange={(motion) => editDetection({ motion })}
              />
              <Check
                label="Люди"
                checked={form.detection.people}
                onChange={(people) => editDetection({ people })}
              />
              <Check
                label="Машины"
                checked={form.detection.transport}
                onChange={(transport) => editDetection({ transport })}
              />
              <Check
                label="Звуковой сигнал при срабатывании"
                checked={form.detection.sound}
                disabled={!anyDetection}
                onChange={(sound) => editDetection({ sound })}
              />
            </>
          )}
          <Check label="Играть RTSP-поток" checked={form.rtsp} onChange={(rtsp) => edit({ rtsp })} />
          {!cycleMode && <DetectionRow detection={detection} />}
        </div>

        <div className="settings__column settings__column--cameras">
          <h2 className="settings__title">Камеры</h2>
          <Field label="Режим">
            <select
              value={cycleMode ? "cycle" : "single"}
              onChange={(e) =>
                setForm(
                  (f) => f && { ...f, cycle: { ...f.cycle, enabled: e.target.value === "cycle" } },
                )
              }
            >
              <option value="single">Одна камера</option>
              <option value="cycle">Циклический</option>
            </select>
          </Field>
          <div className="settings__field-header">
            <span>
              {cycleMode ? `В цикле: ${form.cycle.cameras.length}` : "Камера по умолчанию"}
            </span>
            {cycleMode && shown.length > 0 && (
              <button
                type="button"
                className="settings__link"
                onClick={() =>
                  setCycleCameras((ids) => {
                    if (allShownInCycle) {
                      const drop = new Set(shown.map((c) => c.id));
                      return ids.filter((id) => !drop.has(id));
                    }
                    const next = [...ids];
                    for (const c of shown) if (!next.includes(c.id)) next.push(c.id);
                    return next;
                  })
                }
              >
                {allShownInCycle ? "Снять все" : "Все"}
              </button>
            )}
          </div>
          <input
            type="text"
            className="settings__filter"
            placeholder="Поиск по имени"
            value={filter}
            onChange={(e) => setFilter(e.target.value)}
          />
          {cameras.length === 0 ? (
            <p className="settings__hint">Сначала подключитесь</p>
          ) : shown.length === 0 ? (
            <p className="settings__hint">Ничего не найдено</p>
          ) : (
            <div className="settings__camera-list">
              {shown.map((c, i) => (
                <label className="field field--checkbox" key={`${c.id}:${i}`}>
                  {cycleMode ? (
                    <input
                      type="checkbox"
                      checked={form.cycle.cameras.includes(c.id)}
                      onChange={(e) => {
                        const on = e.target.checked;
                        setCycleCameras((ids) =>
                          on ? [...ids, c.id] : ids.filter((id) => id !== c.id),
                        );
                      }}
                    />
                  ) : (
                    <input
                      type="radio"
                      name="camera"
                      checked={form.camera === c.id}
                      onChange={() => edit({ camera: c.id })}
                    />
                  )}
                  <span className="settings__camera-name" title={shownName(c.name)}>
                    {shownName(c.name)}
                  </span>
                </label>
              ))}
            </div>
          )}
          {cycleMode && (
            <>
              <Field label="Период смены, с">
                <input
                  type="text"
                  inputMode="numeric"
                  className={periodValid ? undefined : "field__input--error"}
                  value={periodText}
                  onChange={(e) => {
                    const text = e.target.value;
                    setPeriodText(text);
                    const periodSecs = parsePeriod(text);
                    if (periodSecs !== null)
                      setForm((f) => f && { ...f, cycle: { ...f.cycle, periodSecs } });
                  }}
                />
              </Field>
              {!periodValid && (
                <p className="settings__message settings__message--error">
                  Период смены — от 1 до 86400 секунд
                </p>
              )}
            </>
          )}
        </div>
      </div>

      <div className="settings__actions">
        {blocker && <span className="settings__hint settings__blocker">{blocker}</span>}
        <button type="button" className="settings__secondary" onClick={() => void closeSettings()}>
          Отмена
        </button>
        <button
          type="button"
          className="settings__primary"
          disabled={blocker !== null}
          onClick={() => void save()}
        >
          Сохранить
        </button>
      </div>
    </div>
  );
}
