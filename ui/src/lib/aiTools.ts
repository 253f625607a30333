// The command-line AI coding tools the top bar's menu offers, with their install guides.

export interface InstallStep {
  instruction: string;
  command: string;
}

export interface AiTool {
  id: string;
  name: string;
  command: string;
  /** The program whose presence on the login shell's path makes the tool available. */
  checkBinary: string;
  description: string;
  docsUrl: string;
  copyCommand: string;
  installSteps: InstallStep[];
}

// Addresses are settings of the catalogue.
export const NODE_SETUP_SCRIPT_URL = 'https://deb.nodesource.com/setup_lts.x';
const NODE_COMMAND = `curl -fsSL ${NODE_SETUP_SCRIPT_URL} | sudo -E bash - && sudo apt-get install -y nodejs`;
const GH_COMMAND = 'sudo apt-get install -y gh || brew install gh';

const step = (instruction: string, command: string): InstallStep => ({ instruction, command });

export const aiTools: readonly AiTool[] = [
  {
    id: 'claude',
    name: 'Claude Code',
    command: 'claude',
    checkBinary: 'claude',
    description: "Anthropic's AI coding assistant",
    docsUrl: 'https://docs.anthropic.com/en/docs/claude-code/overview',
    copyCommand: 'npm install -g @anthropic-ai/claude-code',
    installSteps: [
      step('Install Node.js (if not already installed)', NODE_COMMAND),
      step('Install Claude Code globally via npm', 'npm install -g @anthropic-ai/claude-code'),
      step('Launch Claude Code', 'claude'),
    ],
  },
  {
    id: 'codex',
    name: 'OpenAI Codex',
    command: 'codex',
    checkBinary: 'codex',
    description: "OpenAI's coding agent",
    docsUrl: 'https://github.com/openai/codex',
    copyCommand: 'npm install -g @openai/codex',
    installSteps: [
      step('Install Node.js (if not already installed)', NODE_COMMAND),
      step('Install Codex globally via npm', 'npm install -g @openai/codex'),
      step('Launch Codex', 'codex'),
    ],
  },
  {
    id: 'copilot',
    name: 'GitHub Copilot',
    command: 'gh copilot',
    checkBinary: 'gh',
    description: "GitHub's AI pair programmer",
    docsUrl: 'https://docs.github.com/en/copilot/using-github-copilot/using-github-copilot-in-the-command-line',
    copyCommand: 'gh extension install github/gh-copilot',
    installSteps: [
      step('Install the GitHub CLI', GH_COMMAND),
      step('Authenticate with GitHub', 'gh auth login'),
      step('Install the Copilot extension', 'gh extension install github/gh-copilot'),
      step('Launch Copilot', 'gh copilot'),
    ],
  },
  {
    id: 'gemini',
    name: 'Gemini CLI',
    command: 'gemini',
    checkBinary: 'gemini',
    description: "Google's AI coding assistant",
    docsUrl: 'https://github.com/google-gemini/gemini-cli',
    copyCommand: 'npm install -g @google/gemini-cli',
    installSteps: [
      step('Install Node.js 18+ (if not already installed)', NODE_COMMAND),
      step('Install Gemini CLI globally via npm', 'npm install -g @google/gemini-cli'),
      step('Launch Gemini CLI', 'gemini'),
    ],
  },
];
