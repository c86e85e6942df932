// The widget's view; its picture, controls and playback are still to come.
export function WidgetView() {
  return <div className="widget" />;
}
