export default function App() {
  return <div style={{ width: '100%', height: '100%' }} />;
}
