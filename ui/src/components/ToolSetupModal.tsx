import { useEffect, useRef, useState, type CSSProperties } from 'react';
import type { AiTool } from '../lib/aiTools';
import { openAddress } from '../lib/openAddress';
import { colors } from '../theme';
import DialogFrame from './DialogFrame';

export interface ToolSetupModalProps {
  tool: AiTool;
  onRunInTerminal: (command: string) => void;
  onClose: () => void;
}

export const COPIED_MS = 2000;

const button = (color: string, background: string): CSSProperties => ({
  width: '100%',
  padding: '10px 0',
  borderRadius: 8,
  fontSize: 14,
  fontWeight: 600,
  color,
  background,
});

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
          <button type="button" onClick={copy} style={button(colors.background, colors.accent)}>
            {copied ? 'Copied!' : 'Copy Install Command'}
          </button>
          <button
            type="button"
            onClick={() => {
              onRunInTerminal(tool.copyCommand);
              onClose();
            }}
            style={button(colors.textPrimary, 'rgba(255,255,255,0.1)')}
          >
            Run in Terminal
          </button>
          <button
            type="button"
            onClick={() => void openAddress(tool.docsUrl)}
            style={button(colors.accent, 'transparent')}
          >
            View Documentation
          </button>
        </>
      }
    >
      <div style={{ display: 'flex', flexDirection: 'column', gap: 16 }}>
        <div style={{ display: 'flex', gap: 10, alignItems: 'flex-start' }}>
          <span style={{ fontSize: 20 }}>{'\u26A0\uFE0F'}</span>
          <div>
            <div style={{ fontSize: 14, fontWeight: 600 }}>{`${tool.name} is not installed`}</div>
            <div style={{ fontSize: 12, color: colors.textSecondary }}>
              Follow the steps below to install it on your system.
            </div>
          </div>
        </div>
        <ol
          style={{
            listStyle: 'none',
            display: 'flex',
            flexDirection: 'column',
            gap: 12,
            padding: 14,
            borderRadius: 10,
            background: 'rgba(255,255,255,0.05)',
            border: '1px solid rgba(255,255,255,0.08)',
          }}
        >
          {tool.installSteps.map((step, i) => (
            <li key={i} data-testid="install-step" style={{ display: 'flex', flexDirection: 'column', gap: 4 }}>
              <span style={{ fontSize: 13 }}>{`${i + 1}. ${step.instruction}`}</span>
              {step.command !== '' && (
                <code
                  className="font-mono"
                  style={{ fontSize: 12, color: colors.accent, wordBreak: 'break-all', whiteSpace: 'pre-wrap' }}
                >
                  {step.command}
                </code>
              )}
            </li>
          ))}
        </ol>
      </div>
    </DialogFrame>
  );
}
