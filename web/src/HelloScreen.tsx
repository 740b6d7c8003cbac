export function HelloScreen({ model, sessions, agents }: { model: string; sessions: number; agents: number }) {
  return (
    <section className="hello greeting">
      <h1 className="greeting__title">brelk</h1>
      <p>
        агент с инструментами: терминал, файлы, поиск, память.
        <br />
        напиши задачу — сессия появится сама.
      </p>
      <dl className="hello__facts">
        <dt>модель</dt>
        <dd data-fact="model">{model || "—"}</dd>
        <dt>сессий</dt>
        <dd data-fact="sessions">{sessions}</dd>
        <dt>подагентов</dt>
        <dd data-fact="agents">{agents}</dd>
        <dt>окружение</dt>
        <dd>~/projects</dd>
      </dl>
      <p className="hello__hint">enter — отправить · shift+enter — перенос · поиск по прошлым сессиям — слева</p>
    </section>
  );
}
