// The widget's icons: 18 px on a 24-unit grid, stroked in the text colour, never filled.
import type { ReactNode } from "react";

function Icon({ children }: { children: ReactNode }) {
  return (
    <svg
      width="18"
      height="18"
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="2"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      {children}
    </svg>
  );
}

// Eight teeth around a ring, a hole in the middle.
const GEAR =
  "M18.6 9.5L21.3 10.1L21.3 13.9L18.6 14.5L18.4 14.9L19.9 17.2L17.2 19.9L14.9 18.4L14.5 18.6" +
  "L13.9 21.3L10.1 21.3L9.5 18.6L9.1 18.4L6.8 19.9L4.1 17.2L5.6 14.9L5.4 14.5L2.7 13.9L2.7 10.1" +
  "L5.4 9.5L5.6 9.1L4.1 6.8L6.8 4.1L9.1 5.6L9.5 5.4L10.1 2.7L13.9 2.7L14.5 5.4L14.9 5.6L17.2 4.1" +
  "L19.9 6.8L18.4 9.1Z";

const SPEAKER = "M3 9H7L12 5V19L7 15H3Z";

export const GearIcon = () => (
  <Icon>
    <path d={GEAR} />
    <circle cx="12" cy="12" r="3" />
  </Icon>
);

export const CrossIcon = () => (
  <Icon>
    <path d="M6 6L18 18M18 6L6 18" />
  </Icon>
);

export const ChevronLeftIcon = () => (
  <Icon>
    <path d="M15 5L8 12L15 19" />
  </Icon>
);

export const ChevronRightIcon = () => (
  <Icon>
    <path d="M9 5L16 12L9 19" />
  </Icon>
);

export const SoundOnIcon = () => (
  <Icon>
    <path d={SPEAKER} />
    <path d="M15.5 9A4 4 0 0 1 15.5 15M18.5 6A8.5 8.5 0 0 1 18.5 18" />
  </Icon>
);

export const SoundOffIcon = () => (
  <Icon>
    <path d={SPEAKER} />
    <path d="M16 9L22 15M22 9L16 15" />
  </Icon>
);
