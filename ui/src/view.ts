export type ViewName = "settings" | "state" | "widget";

export function chooseView(search: string): ViewName {
  const value = new URLSearchParams(search).get("window");
  return value === "settings" || value === "state" ? value : "widget";
}
