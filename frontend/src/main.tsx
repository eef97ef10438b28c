import { render } from 'preact';

import './styles/index.css';
import { AppRoot } from './app/AppRoot';
import { start_early_keys } from './lib/early_keys';
import { LockWaitNotice } from './app/LockWaitNotice';
import { listen_for_keys } from './dialogs/layer';
import { connect } from './shell';
import { install_drag_handler } from './shell/drag';

start_early_keys();
connect();
install_drag_handler();
listen_for_keys();
const mount = document.getElementById('app');
if (mount)
  render(
    <>
      <AppRoot />
      <LockWaitNotice />
    </>,
    mount,
  );
