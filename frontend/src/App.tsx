import { api } from './api';
import { bridge } from './bridge';
import { DialogHost } from './components/DialogHost';
import { JobList } from './components/JobList';
import { TopBar } from './components/TopBar';

export function App() {
  return (
    <div className="app">
      <TopBar title="Ondalux" />
      <main className="content">
        <JobList api={api} />
      </main>
      {bridge.dialogs && <DialogHost bridge={bridge} dialogs={bridge.dialogs} />}
    </div>
  );
}
