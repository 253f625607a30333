import { useState } from 'react';
import { checkTools } from '../bridge/commands';
import { aiTools, type AiTool } from '../lib/aiTools';
import { colors } from '../theme';
import { ChevronDownIcon } from './icons';
import ListRow from './ListRow';
import { menuPanel } from './styles';
import { usePopover } from './usePopover';

export interface AiToolsMenuProps {
  onLaunchTool: (command: string) => void;
  onShowToolSetup: (tool: AiTool) => void;
}

function dotColor(available: boolean | undefined): string {
  if (available === undefined) return colors.textSecondary;
  return available ? colors.accent : 'rgba(255,255,255,0.2)';
}

function ToolRow({ tool, available, onChoose }: { tool: AiTool; available: boolean | undefined; onChoose: () => void }) {
  return (
    <ListRow
      role="menuitem"
      data-tool={tool.id}
      data-available={available === undefined ? 'unknown' : String(available)}
      onClick={onChoose}
      style={{ padding: '8px 12px' }}
    >
      <span style={{ width: 8, height: 8, borderRadius: '50%', flexShrink: 0, background: dotColor(available) }} />
      <span style={{ minWidth: 0, flex: 1 }}>
        <span className="truncate" style={{ display: 'block', fontSize: 14, color: '#fff' }}>
          {tool.name}
        </span>
        <span className="truncate" style={{ display: 'block', fontSize: 11, color: colors.textSecondary }}>
          {tool.description}
        </span>
      </span>
    </ListRow>
  );
}

export default function AiToolsMenu({ onLaunchTool, onShowToolSetup }: AiToolsMenuProps) {
  const { open, setOpen, close, buttonRef, panelRef } = usePopover();
  const [availability, setAvailability] = useState<Record<string, boolean>>({});

  const toggle = () => {
    if (open) {
      close();
      return;
    }
    setOpen(true);
    checkTools({ tools: aiTools.map((t) => t.checkBinary) }).then(
      (answer) => {
        if (!Array.isArray(answer)) return;
        const map: Record<string, boolean> = {};
        for (const { id, available } of answer) if (typeof id === 'string') map[id] = available === true;
        setAvailability(map);
      },
      () => {},
    );
  };

  const choose = (tool: AiTool) => {
    close();
    if (availability[tool.checkBinary] === true) onLaunchTool(tool.command);
    else onShowToolSetup(tool);
  };

  return (
    <div style={{ position: 'relative' }}>
      <button
        ref={buttonRef}
        type="button"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={toggle}
        style={{
          display: 'flex',
          alignItems: 'center',
          gap: 4,
          padding: '4px 10px',
          borderRadius: 6,
          fontSize: 12,
          fontWeight: 600,
          background: colors.accent,
          color: colors.background,
        }}
      >
        Quor
        <span style={{ display: 'flex', transform: open ? 'rotate(180deg)' : undefined, transition: 'transform 0.15s' }}>
          <ChevronDownIcon />
        </span>
      </button>
      {open && (
        <div ref={panelRef} role="menu" aria-label="AI Tools" style={{ ...menuPanel, width: 280 }}>
          <div
            style={{
              padding: '10px 12px 8px',
              fontSize: 10,
              fontWeight: 600,
              letterSpacing: '0.08em',
              textTransform: 'uppercase',
              color: colors.textSecondary,
              borderBottom: '1px solid rgba(255,255,255,0.08)',
            }}
          >
            AI Tools
          </div>
          <div style={{ padding: '4px 0' }}>
            {aiTools.map((tool) => (
              <ToolRow
                key={tool.id}
                tool={tool}
                available={availability[tool.checkBinary]}
                onChoose={() => choose(tool)}
              />
            ))}
          </div>
        </div>
      )}
    </div>
  );
}
