// The page's texts that would name another system, in the words this Linux program uses.
// Every text that differs lives here, so the list of changes is in one place.

export const WORDING = {
  appIcon: 'Its own icon, from its desktop entry',
  autoTheme: 'Auto (as the desktop is)',
  keyring: "The password stays in your desktop's keyring.",
  cpuTemp: 'It comes from the kernel\'s temperature sensors; without one this shows a dash. CPU power or clock work everywhere.',
  mediaControls:
    "Shows the cover and title of what's playing in any app that shows in the desktop's media controls (Spotify, browsers, players), dimmed while paused. A press plays or pauses it.",
  everything: 'The desktop: everything',
  defaultDevice: 'The default device',
  clipsFolder: '~/.config/Corvanel/clips',
  countersFolder: '~/.config/Corvanel/counters/',
  defaultDrive: '/',
  winKey: 'Super',
  // Keys without a font of their own take the desktop's sans-serif at semibold weight.
  defaultFont: "The desktop's sans-serif, semibold (default)",
} as const;
