// The page's texts that would name another system, in the words this Linux program uses.
// Every text that differs lives here, so the list of changes is in one place.

export const WORDING = {
  appIcon: 'Its own icon, from its desktop entry',
  autoTheme: 'Auto (as the desktop is)',
  keyring: "The password stays in your desktop's keyring.",
  keyringLocked: "Your desktop's keyring is waiting to be unlocked. Unlock it to go on.",
  keyringUnanswered: "Your desktop's keyring isn't answering. Corvanel is still waiting for it.",
  cpuTemp: 'It comes from the kernel\'s temperature sensors; without one this shows a dash. CPU power or clock work everywhere.',
  mediaControls:
    "Shows the cover and title of what's playing in any app that shows in the desktop's media controls (Spotify, browsers, players), dimmed while paused. A press plays or pauses it.",
  everything: 'The desktop: everything',
  defaultDevice: 'The default device',
  clipsFolder: '~/.config/Corvanel/clips',
  countersFolder: '~/.config/Corvanel/counters/',
  defaultDrive: '/',
  // The modifier button for the Windows key ("Win"); chords still hold the name "Win".
  winKey: 'Super',
  // Keys without a font of their own take the desktop's sans-serif at semibold weight.
  defaultFont: "The desktop's sans-serif, semibold (default)",
  // Programs in front are named without ".exe" here ("or type one, e.g. obs64.exe").
  followExample: 'or type one, e.g. obs',
  // "This PC" is the Windows name for the computer the program runs on: the OBS picker's
  // first option ("This PC"), the triggers' note ("... watch OBS on this PC.") and the Claude
  // Code status note ("... across every session on this PC: ...").
  obsThisComputer: 'This computer',
  triggersNote: 'Triggers run while this profile is on a deck. OBS triggers watch OBS on this computer.',
  claudeStatusNote:
    'A crab that shows what Claude Code is doing, across every session on this computer: Needs you, Working, Done or Idle. Without Connect it still works, checking every few seconds.',
  // Voicemeeter itself runs elsewhere ("Needs Voicemeeter running on this PC."): keys go through
  // its remote-control library at the one place the program looks for it.
  voicemeeterNote:
    'Needs Voicemeeter\'s remote-control library at /opt/vb/voicemeeter/libVoicemeeterRemote64.so, and the mixer it speaks to running; without the library the key says "Voicemeeter isn\'t installed". Strips and buses go by Voicemeeter\'s order (Basic has 3 strips, Banana 5, Potato 8); the key shows the name you gave it in Voicemeeter.',
  // Temperatures come from the kernel, not a sensor app ("CPU temperature (needs a sensor app)").
  cpuTempLabel: 'CPU temperature (from the kernel\'s sensors)',
  // A virtual sink of the sound server in place of a Windows virtual cable (VB-CABLE or VoiceMeeter).
  soundNote:
    "On the default device, OBS's desktop audio puts it on stream. To play it into a call or game chat, add a virtual sink to the sound server (a PulseAudio null sink or a PipeWire virtual device) and pick it under Also plays on. The key shows the file's name, with a ring filling as it plays.",
  // The empty state invites only to what it offers ("Start a new profile, or bring your Stream
  // Dock or Elgato Stream Deck setup across."): the Stream Dock import only with the Stream Dock
  // app, an Elgato import and a new profile only with a deck.
  emptyWithElgato: 'Start a new profile, or bring your Elgato Stream Deck setup across.',
  emptyStreamDockNoDeck: 'Start a new profile once a deck is plugged in, or bring your Stream Dock setup across.',
  emptyNoDeck: 'Start a new profile once a deck is plugged in.',
} as const;

/** The empty state's invitation, naming only the imports it shows buttons for. */
export function emptyInvitation(canImport: boolean, deck: boolean): string {
  if (deck) {
    return canImport ? 'Start a new profile, or bring your Stream Dock or Elgato Stream Deck setup across.' : WORDING.emptyWithElgato;
  }
  return canImport ? WORDING.emptyStreamDockNoDeck : WORDING.emptyNoDeck;
}
