export function AppFrame() {
  return <div style={{ height: '100vh', background: 'var(--bg-primary)' }} />;
}
