import { useState } from 'react';
import { checkTools } from '../bridge/commands';
import { aiTools, type AiTool } from '../lib/aiTools';
import { ChevronDownIcon } from './icons';
import ListRow from './ListRow';
import { usePopover } from './usePopover';

export interface AiToolsMenuProps {
  onLaunchTool: (command: string) => void;
  onShowToolSetup: (tool: AiTool) => void;
}

function ToolRow({ tool, available, onChoose }: { tool: AiTool; available: boolean | undefined; onChoose: () => void }) {
  return (
    <ListRow
      role="menuitem"
      data-tool={tool.id}
      data-available={available === undefined ? 'unknown' : String(available)}
      onClick={onChoose}
      className="ai-tool-row"
    >
      <span className="ai-tool-dot" />
      <span className="menu-row-text">
        <span className="ai-tool-name truncate">{tool.name}</span>
        <span className="ai-tool-description truncate">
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
    <div className="menu-anchor">
      <button
        ref={buttonRef}
        type="button"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={toggle}
        className="ai-tools-button"
      >
        Quor
        <span className="ai-tools-chevron">
          <ChevronDownIcon />
        </span>
      </button>
      {open && (
        <div ref={panelRef} role="menu" aria-label="AI Tools" className="menu-panel ai-tools-panel">
          <div className="menu-heading">AI Tools</div>
          <div className="menu-list">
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
