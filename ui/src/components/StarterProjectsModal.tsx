import { useEffect, useRef, useState } from 'react';
import { buildCloneCommand } from '../lib/workspaceCommands';
import { cachedRepos, fetchStarterRepos, freshRepos, languageColor, type Repository } from '../lib/starterRepos';
import { colors } from '../theme';
import DialogFrame from './DialogFrame';
import { CodeIcon } from './icons';
import ListRow from './ListRow';
import { EmptyList, ListLoading } from './ListStatus';
import { accentButton, iconButton } from './styles';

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
      style={iconButton}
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
      background="rgba(255,255,255,0.04)"
      hoverBackground="rgba(255,255,255,0.08)"
      style={{
        flexDirection: 'column',
        alignItems: 'stretch',
        gap: 4,
        padding: '10px 12px',
        borderRadius: 10,
        border: '1px solid rgba(255,255,255,0.06)',
      }}
    >
      <span className="font-mono" style={{ fontSize: 13, fontWeight: 600, color: colors.accent }}>
        {repo.name}
      </span>
      {repo.description && (
        <span
          style={{
            fontSize: 12,
            color: colors.textSecondary,
            display: '-webkit-box',
            WebkitLineClamp: 2,
            WebkitBoxOrient: 'vertical',
            overflow: 'hidden',
          }}
        >
          {repo.description}
        </span>
      )}
      {(repo.language || repo.stargazers_count > 0) && (
        <span style={{ display: 'flex', gap: 12, fontSize: 11, color: colors.textSecondary }}>
          {repo.language && (
            <span style={{ display: 'flex', alignItems: 'center', gap: 5 }}>
              <span
                data-testid="language-dot"
                style={{ width: 8, height: 8, borderRadius: '50%', background: languageColor(repo.language) }}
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
      <div style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 12, padding: '16px 0' }}>
        <div role="alert" style={{ fontSize: 13, color: colors.danger, textAlign: 'center' }}>
          {error}
        </div>
        <button
          type="button"
          autoFocus
          onClick={retry}
          style={{ ...accentButton, padding: '6px 16px' }}
        >
          Retry
        </button>
      </div>
    );
  } else if (repos.length === 0) {
    body = <EmptyList>No repositories found.</EmptyList>;
  } else {
    body = (
      <div style={{ display: 'flex', flexDirection: 'column', gap: 8 }}>
        {repos.map((repo) => (
          <RepoRow key={repo.id} repo={repo} onChoose={() => choose(repo)} />
        ))}
      </div>
    );
  }

  return (
    <DialogFrame title="Starter Projects" onClose={onClose} width={448} testId="starter-projects-modal">
      <div style={{ maxHeight: '60vh', overflowY: 'auto' }}>{body}</div>
    </DialogFrame>
  );
}
