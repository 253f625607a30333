import { useEffect, useState } from 'react';
import { errorText } from '../bridge';
import { createProjectFolder, listProjectFolders, type ProjectFolderInfo } from '../bridge/commands';
import { enterFolderCommand, enterNewFolderCommand } from '../lib/workspaceCommands';
import { colors } from '../theme';
import DialogFrame from './DialogFrame';
import EntryField from './EntryField';
import { ChevronRightIcon, FolderIcon } from './icons';
import ListRow from './ListRow';
import { EmptyList, ListLoading } from './ListStatus';

/** What the native side answers for a name it refuses, and the rule it applies. */
export const INVALID_FOLDER_NAME = 'Invalid folder name';
export const FOLDER_NAME_RULE =
  'Use letters, digits, blanks, "-", "." and "_" only, and do not begin with ".".';

/** The text shown when creating a folder failed: a refused name names the rule. */
export function createFailureText(reason: string): string {
  return reason === INVALID_FOLDER_NAME ? `${INVALID_FOLDER_NAME}. ${FOLDER_NAME_RULE}` : reason;
}

export interface ProjectsModalProps {
  onSelectFolder: (command: string) => void;
  onClose: () => void;
}

function FolderRow({ folder, onChoose }: { folder: ProjectFolderInfo; onChoose: () => void }) {
  return (
    <ListRow
      data-testid="project-folder"
      onClick={onChoose}
      hoverBackground="rgba(255,255,255,0.08)"
      style={{ padding: '8px 10px', borderRadius: 8, fontSize: 13 }}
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
    </ListRow>
  );
}

export default function ProjectsModal({ onSelectFolder, onClose }: ProjectsModalProps) {
  const [folders, setFolders] = useState<ProjectFolderInfo[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [newName, setNewName] = useState('');
  const [createError, setCreateError] = useState<string | null>(null);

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
    setCreateError(null);
    createProjectFolder({ name }).then(
      () => {
        const command = enterNewFolderCommand(name);
        if (command !== null) onSelectFolder(command);
        onClose();
      },
      (e: unknown) => setCreateError(createFailureText(errorText(e))),
    );
  };

  return (
    <DialogFrame
      title="Projects"
      subtitle="~/Quorvantis"
      onClose={onClose}
      width={448}
      testId="projects-modal"
      footer={
        !loading &&
        error === null && (
          <>
            <EntryField
              label="New project name"
              placeholder="New project name..."
              value={newName}
              onChange={(name) => {
                setNewName(name);
                setCreateError(null);
              }}
              onSubmit={create}
              action="Create"
              inputStyle={{ fontSize: 13 }}
            />
            {createError !== null && (
              <div role="alert" data-testid="create-error" style={{ fontSize: 12, color: colors.danger }}>
                {createError}
              </div>
            )}
          </>
        )
      }
    >
      <div style={{ display: 'flex', flexDirection: 'column', gap: 12 }}>
        <div style={{ maxHeight: '60vh', overflowY: 'auto' }}>
          {loading ? (
            <ListLoading />
          ) : error !== null ? (
            <div role="alert" style={{ fontSize: 13, color: colors.danger }}>
              {error}
            </div>
          ) : folders.length === 0 ? (
            <EmptyList>No projects yet. Create a folder in ~/Quorvantis to get started.</EmptyList>
          ) : (
            folders.map((folder) => <FolderRow key={folder.path} folder={folder} onChoose={() => choose(folder)} />)
          )}
        </div>
      </div>
    </DialogFrame>
  );
}
