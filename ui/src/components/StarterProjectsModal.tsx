import { useEffect, useRef, useState } from 'react';
import { buildCloneCommand } from '../lib/workspaceCommands';
import { cachedRepos, fetchStarterRepos, freshRepos, languageColor, type Repository } from '../lib/starterRepos';
import DialogFrame from './DialogFrame';
import { CodeIcon } from './icons';
import ListRow from './ListRow';
import { EmptyList, ListLoading } from './ListStatus';

export interface StarterProjectsButtonProps {
  onToggleRepos: () => void;
}

export function StarterProjectsButton({ onToggleRepos }: StarterProjectsButtonProps) {
  return (
    <button
      type="button"
      aria-label="Starter Projects"
      data-tooltip="Starter Projects"
      onClick={onToggleRepos}
      className="icon-button"
    >
      <CodeIcon />
    </button>
  );
}

export interface StarterProjectsModalProps {
  onSelectRepo: (command: string) => void;
  onClose: () => void;
}

function RepoRow({ repo, onChoose }: { repo: Repository; onChoose: () => void }) {
  return (
    <ListRow
      data-testid="repo"
      onClick={onChoose}
      className="repo-row"
    >
      <span className="repo-name font-mono">{repo.name}</span>
      {repo.description && (
        <span className="repo-description">{repo.description}</span>
      )}
      {(repo.language || repo.stargazers_count > 0) && (
        <span className="repo-facts">
          {repo.language && (
            <span className="repo-language">
              <span
                data-testid="language-dot"
                className="repo-language-dot"
                style={{ background: languageColor(repo.language) }}
              />
              {repo.language}
            </span>
          )}
          {repo.stargazers_count > 0 && <span>{`\u2605 ${repo.stargazers_count}`}</span>}
        </span>
      )}
    </ListRow>
  );
}

export default function StarterProjectsModal({ onSelectRepo, onClose }: StarterProjectsModalProps) {
  const [repos, setRepos] = useState<Repository[]>(() => cachedRepos() ?? []);
  const [loading, setLoading] = useState(() => freshRepos() === null);
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);

  // Settles the loading state that the caller entered; the cache is filled whether or not the
  // overlay is still there.
  const fetchList = () => {
    fetchStarterRepos().then(
      (list) => {
        if (!alive.current) return;
        setRepos(list);
        setLoading(false);
      },
      (e: unknown) => {
        if (!alive.current) return;
        setError(e instanceof Error ? e.message : String(e));
        setLoading(false);
      },
    );
  };

  const retry = () => {
    setLoading(true);
    setError(null);
    fetchList();
  };

  // Once per opening: a fresh cached list is already shown; otherwise the first paint shows the
  // loading state and the list is fetched.
  useEffect(() => {
    alive.current = true;
    if (freshRepos() === null) fetchList();
    return () => {
      alive.current = false;
    };
  }, []);

  const choose = (repo: Repository) => {
    const command = buildCloneCommand(repo);
    if (command === null) return;
    onSelectRepo(command);
    onClose();
  };

  let body;
  if (loading) {
    body = <ListLoading />;
  } else if (error !== null) {
    body = (
      <div className="starter-failed">
        <div role="alert" className="starter-error">
          {error}
        </div>
        <button type="button" autoFocus onClick={retry} className="accent-button starter-retry">
          Retry
        </button>
      </div>
    );
  } else if (repos.length === 0) {
    body = <EmptyList>No repositories found.</EmptyList>;
  } else {
    body = (
      <div className="starter-body">
        {repos.map((repo) => (
          <RepoRow key={repo.id} repo={repo} onChoose={() => choose(repo)} />
        ))}
      </div>
    );
  }

  return (
    <DialogFrame title="Starter Projects" onClose={onClose} width={448} testId="starter-projects-modal">
      <div className="dialog-list">{body}</div>
    </DialogFrame>
  );
}
