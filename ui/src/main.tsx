import '@xterm/xterm/css/xterm.css';
import './styles/utilities.css';
import './styles/app.css';
import './styles/controls.css';
import './styles/bars.css';
import './styles/menus.css';
import './styles/dialogs.css';
import './styles/shell.css';
import './styles/requestLog.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installDragRegion } from './bridge';
import App from './components/App';

installDragRegion();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
