import { useEffect, useRef, useState } from 'react';
import type { AiTool } from '../lib/aiTools';
import { openAddress } from '../lib/openAddress';
import DialogFrame from './DialogFrame';

export interface ToolSetupModalProps {
  tool: AiTool;
  onRunInTerminal: (command: string) => void;
  onClose: () => void;
}

export const COPIED_MS = 2000;

export default function ToolSetupModal({ tool, onRunInTerminal, onClose }: ToolSetupModalProps) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = () => {
    navigator.clipboard.writeText(tool.copyCommand).then(
      () => {
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      () => {},
    );
  };

  return (
    <DialogFrame
      title="Install Tool"
      onClose={onClose}
      width={512}
      testId="tool-setup-modal"
      footer={
        <>
          <button type="button" onClick={copy} className="tool-setup-button is-primary">
            {copied ? 'Copied!' : 'Copy Install Command'}
          </button>
          <button
            type="button"
            onClick={() => {
              onRunInTerminal(tool.copyCommand);
              onClose();
            }}
            className="tool-setup-button is-secondary"
          >
            Run in Terminal
          </button>
          <button
            type="button"
            onClick={() => void openAddress(tool.docsUrl)}
            className="tool-setup-button"
          >
            View Documentation
          </button>
        </>
      }
    >
      <div className="tool-setup-body">
        <div className="tool-setup-head">
          <span className="tool-setup-sign">{'\u26A0\uFE0F'}</span>
          <div>
            <div className="tool-setup-title">{`${tool.name} is not installed`}</div>
            <div className="tool-setup-note">
              Follow the steps below to install it on your system.
            </div>
          </div>
        </div>
        <ol className="tool-setup-steps">
          {tool.installSteps.map((step, i) => (
            <li key={i} data-testid="install-step" className="tool-setup-step">
              <span className="tool-setup-instruction">{`${i + 1}. ${step.instruction}`}</span>
              {step.command !== '' && (
                <code className="tool-setup-command font-mono">{step.command}</code>
              )}
            </li>
          ))}
        </ol>
      </div>
    </DialogFrame>
  );
}
