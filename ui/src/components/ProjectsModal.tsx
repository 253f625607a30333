import { useEffect, useState } from 'react';
import { errorText } from '../bridge';
import { createProjectFolder, listProjectFolders, type ProjectFolderInfo } from '../bridge/commands';
import { enterFolderCommand, enterNewFolderCommand } from '../lib/workspaceCommands';
import { colors } from '../theme';
import DialogFrame from './DialogFrame';
import { ChevronRightIcon, FolderIcon, Spinner } from './icons';
import { useHover } from './useHover';

export interface ProjectsModalProps {
  onSelectFolder: (command: string) => void;
  onClose: () => void;
}

function FolderRow({ folder, onChoose }: { folder: ProjectFolderInfo; onChoose: () => void }) {
  const [hover, hoverProps] = useHover();
  return (
    <button
      type="button"
      data-testid="project-folder"
      onClick={onChoose}
      {...hoverProps}
      style={{
        width: '100%',
        display: 'flex',
        alignItems: 'center',
        gap: 10,
        padding: '8px 10px',
        borderRadius: 8,
        textAlign: 'left',
        fontSize: 13,
        background: hover ? 'rgba(255,255,255,0.08)' : 'transparent',
      }}
    >
      <span style={{ display: 'flex', color: colors.accent }}>
        <FolderIcon />
      </span>
      <span className="truncate" style={{ flex: 1, minWidth: 0 }}>
        {folder.name}
      </span>
      <span style={{ display: 'flex', color: colors.textSecondary }}>
        <ChevronRightIcon />
      </span>
    </button>
  );
}

export default function ProjectsModal({ onSelectFolder, onClose }: ProjectsModalProps) {
  const [folders, setFolders] = useState<ProjectFolderInfo[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [newName, setNewName] = useState('');

  useEffect(() => {
    let alive = true;
    listProjectFolders().then(
      (list) => {
        if (!alive) return;
        setFolders(Array.isArray(list) ? list : []);
        setLoading(false);
      },
      (e: unknown) => {
        if (!alive) return;
        setError(errorText(e));
        setLoading(false);
      },
    );
    return () => {
      alive = false;
    };
  }, []);

  const choose = (folder: ProjectFolderInfo) => {
    const command = enterFolderCommand(folder.path);
    if (command === null) return;
    onSelectFolder(command);
    onClose();
  };

  const create = () => {
    const name = newName.trim();
    if (name === '') return;
    createProjectFolder({ name }).then(
      () => {
        const command = enterNewFolderCommand(name);
        if (command !== null) onSelectFolder(command);
        onClose();
      },
      () => {},
    );
  };

  return (
    <DialogFrame title="Projects" subtitle="~/Quorvantis" onClose={onClose} width={448} testId="projects-modal">
      <div style={{ display: 'flex', flexDirection: 'column', gap: 12 }}>
        <div style={{ maxHeight: '60vh', overflowY: 'auto' }}>
          {loading ? (
            <div style={{ display: 'flex', justifyContent: 'center', padding: 24 }}>
              <Spinner />
            </div>
          ) : error !== null ? (
            <div role="alert" style={{ fontSize: 13, color: colors.danger }}>
              {error}
            </div>
          ) : folders.length === 0 ? (
            <div style={{ fontSize: 13, color: colors.textSecondary, textAlign: 'center', padding: 16 }}>
              No projects yet. Create a folder in ~/Quorvantis to get started.
            </div>
          ) : (
            folders.map((folder) => <FolderRow key={folder.path} folder={folder} onChoose={() => choose(folder)} />)
          )}
        </div>
        {!loading && error === null && (
          <div style={{ display: 'flex', gap: 8 }}>
            <input
              aria-label="New project name"
              placeholder="New project name..."
              autoFocus
              spellCheck={false}
              value={newName}
              onChange={(e) => setNewName(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  e.preventDefault();
                  create();
                }
              }}
              style={{
                flex: 1,
                minWidth: 0,
                padding: '8px 10px',
                borderRadius: 8,
                fontSize: 13,
                background: 'rgba(255,255,255,0.05)',
                border: '1px solid rgba(255,255,255,0.1)',
              }}
            />
            <button
              type="button"
              onClick={create}
              style={{
                padding: '8px 14px',
                borderRadius: 8,
                fontSize: 13,
                fontWeight: 600,
                background: colors.accent,
                color: colors.background,
              }}
            >
              Create
            </button>
          </div>
        )}
      </div>
    </DialogFrame>
  );
}
