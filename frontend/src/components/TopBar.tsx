export function TopBar({ title }: { title: string }) {
  return (
    <header className="topbar">
      <img className="topbar-icon" src="/appicon.png" alt="" width={24} height={24} />
      <h1 className="topbar-title">{title}</h1>
    </header>
  );
}
