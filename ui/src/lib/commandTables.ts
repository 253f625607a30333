// The three constant tables behind command suggestions: phrases answered locally, the openings
// that make a phrase a creative request, and the deny-list that screens translated commands.

export type Safety = 'safe' | 'caution' | 'dangerous';

export interface LocalCommand {
  /** Lower-case phrases, compared with the normalised words. */
  patterns: readonly string[];
  command: string;
  explanation: string;
  safety: Safety;
}

export interface DangerousPattern {
  pattern: RegExp;
  reason: string;
}

const row = (patterns: string[], command: string, explanation: string): LocalCommand => ({
  patterns,
  command,
  explanation,
  safety: 'safe',
});

const launch = (tool: string) => [`run ${tool}`, `open ${tool}`, `start ${tool}`, `launch ${tool}`, tool];
const setUp = (tool: string) => [`install ${tool}`, `set up ${tool}`, `setup ${tool}`];

export const localCommands: readonly LocalCommand[] = [
  row(launch('claude'), 'claude', 'Runs the Claude CLI'),
  row(launch('codex'), 'codex', 'Runs the Codex CLI'),
  row(launch('copilot'), 'gh copilot', 'Runs GitHub Copilot CLI'),
  row(
    setUp('claude'),
    'npm install -g @anthropic-ai/claude-code 2>/dev/null || sudo npm install -g @anthropic-ai/claude-code',
    'Installs the Claude Code CLI globally via npm',
  ),
  row(
    setUp('codex'),
    'npm install -g @openai/codex 2>/dev/null || sudo npm install -g @openai/codex',
    'Installs the Codex CLI globally via npm',
  ),
  row(
    [...setUp('copilot'), 'install github copilot'],
    'gh extension install github/gh-copilot',
    'Installs the GitHub Copilot CLI extension',
  ),
  row(['run python', 'open python', 'start python', 'python'], 'python3', 'Starts the Python 3 interpreter'),
  row(['run node', 'open node', 'start node', 'node'], 'node', 'Starts the Node.js REPL'),
  row(['run htop', 'open htop', 'htop'], 'htop', 'Opens the interactive process viewer'),
  row(['run vim', 'open vim', 'vim'], 'vim', 'Opens the Vim text editor'),
  row(['run nano', 'open nano', 'nano'], 'nano', 'Opens the Nano text editor'),
  row(['go home', 'go to home', 'cd home'], 'cd ~', 'Go to home directory'),
  row(
    [
      'go to desktop',
      'cd desktop',
      'cd into desktop',
      'go to the desktop',
      'cd into the desktop folder',
      'desktop folder',
      'open desktop',
    ],
    'cd ~/Desktop',
    'Go to the Desktop folder',
  ),
  row(
    ['go to documents', 'cd documents', 'cd into documents', 'go to the documents folder', 'documents folder'],
    'cd ~/Documents',
    'Go to the Documents folder',
  ),
  row(
    ['go to downloads', 'cd downloads', 'cd into downloads', 'go to the downloads folder', 'downloads folder'],
    'cd ~/Downloads',
    'Go to the Downloads folder',
  ),
  row(
    [
      'go to quorvantis',
      'go to quor vantis',
      'cd quorvantis',
      'cd quor vantis',
      'quorvantis folder',
      'quor vantis folder',
      'go to the quorvantis folder',
      'go to the quor vantis folder',
      'open quorvantis',
    ],
    'cd ~/Quorvantis',
    'Go to the Quorvantis folder',
  ),
  row(
    ['go back', 'go back one folder', 'go up', 'go up one folder', 'cd back', 'parent folder', 'parent directory'],
    'cd ..',
    'Go up one directory',
  ),
  row(
    ['list files', 'list all files', 'show files', 'what files are here', "what's in this folder"],
    'ls -la',
    'List all files including hidden ones',
  ),
  row(['show hidden files'], 'ls -la', 'List all files including hidden ones'),
  row(
    ['current directory', 'where am i', 'print working directory', 'pwd', 'current folder'],
    'pwd',
    'Show current directory path',
  ),
  row(['who am i', 'whoami', 'show user', 'current user', 'what user am i'], 'whoami', 'Show current username'),
  row(['show hostname', 'hostname', "what's the hostname", 'server name'], 'hostname', 'Show the system hostname'),
  row(['show ip address', "what's my ip", 'my ip', 'ip address'], 'hostname -I', 'Show the system IP address'),
  row(['disk space', 'free space', 'storage space', 'how much space'], 'df -h', 'Show disk space usage'),
  row(
    ['running processes', 'show processes', "what's running", 'list processes'],
    'ps aux',
    'List all running processes',
  ),
  row(['clear the screen', 'clear screen', 'clear terminal', 'clear'], 'clear', 'Clear the terminal screen'),
  row(['system info', 'system information', 'uname'], 'uname -a', 'Show system information'),
  row(['memory usage', 'ram usage', 'show memory', 'free memory'], 'free -h', 'Show memory usage'),
];

export const creativePrefixes: readonly string[] = [
  'surprise me',
  'build me',
  'create me',
  'make me',
  'write me',
  'code me',
  'generate',
  'build a',
  'create a',
  'make a',
  'write a',
  'code a',
  'build an',
  'create an',
  'make an',
  'write an',
  'i want a',
  'i want an',
  'i need a',
  'i need an',
  'can you build',
  'can you create',
  'can you make',
  'can you write',
  'give me a',
  'give me an',
  'design a',
  'design an',
  'develop a',
  'develop an',
  'show me something cool',
  'do something cool',
  'do something fun',
  'impress me',
  'blow my mind',
];

// Searched anywhere in the trimmed command, case-sensitively, first match wins. Where a pattern
// names what follows the root slash or the home tilde, the end of the command counts as well:
// "rm -rf /" with nothing after it is the very command the row is there to catch.
export const dangerousPatterns: readonly DangerousPattern[] = [
  {
    pattern: /rm\s+.*-[^\s]*r[^\s]*\s+(\/\s|\/\*|\/"|\/'|\/$)/,
    reason: 'Deletes everything from the root filesystem',
  },
  { pattern: /rm\s+.*-[^\s]*r[^\s]*\s+(~\s|~$|~\/\*|\$HOME)/, reason: 'Deletes your entire home directory' },
  { pattern: /--no-preserve-root/, reason: 'Bypasses root filesystem protection' },
  { pattern: /:\(\)\s*\{.*\}.*;/, reason: 'Fork bomb \u2014 crashes the system' },
  { pattern: /mkfs\s/, reason: 'Formats a filesystem \u2014 destroys all data' },
  { pattern: /dd\s+.*of=\/dev\//, reason: 'Writes directly to disk device \u2014 destroys data' },
  { pattern: />\s*\/dev\/(sd|hd|nvme|disk|vd)/, reason: 'Overwrites disk device' },
  { pattern: /chmod\s+.*-[^\s]*R[^\s]*\s+777\s+\//, reason: 'Opens all permissions on the entire filesystem' },
  { pattern: /chown\s+.*-[^\s]*R[^\s]*\s+.*\s+\/(\s|$)/, reason: 'Changes ownership of the entire filesystem' },
  { pattern: /kill\s+-9\s+-1/, reason: 'Kills every process you own \u2014 may crash the system' },
  { pattern: /killall\s+-9\s/, reason: 'Force-kills all matching processes' },
  {
    pattern: /(curl|wget)\s+.*\|\s*(sudo\s+)?(ba)?sh/,
    reason: 'Runs a remote script without inspection \u2014 potential malware',
  },
  { pattern: />\s*\/etc\/passwd/, reason: 'Overwrites system user database' },
  { pattern: />\s*\/etc\/shadow/, reason: 'Overwrites system password file' },
];
