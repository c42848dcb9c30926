// The dashboard's four actions. Every request goes to the page's own origin.
const CONTROL_BUTTONS = ["startButton", "restartButton", "stopButton"];
const POLL_MS = 500;
const MAX_PROBES = 20;

function setBusy(busy) {
  for (const id of CONTROL_BUTTONS) {
    const button = document.getElementById(id);
    if (button) button.disabled = busy;
  }
}

function message(text) {
  document.getElementById("controlMessage").textContent = text;
}

function errorText(error) {
  return error && error.message ? error.message : String(error);
}

async function startAgent() {
  setBusy(true);
  message("Проверяю локальный Agent...");
  try {
    const response = await fetch("/v1/start", { method: "POST" });
    const data = await response.json();
    message(data.detail || "Agent работает.");
  } catch (error) {
    message("Agent не ответил: " + errorText(error));
  } finally {
    setBusy(false);
  }
}

async function restartAgent() {
  if (!confirm("Перезапустить VORN Agent на этом компьютере?")) return;
  setBusy(true);
  message("Agent перезапускается...");
  try {
    await fetch("/v1/restart", { method: "POST" });
  } catch (error) {
    // The process may go away before it answers.
  }
  let attempts = 0;
  let finished = false;
  // A probe to a process that is just replacing itself can hang until the new
  // one listens, so each tick sends its own probe instead of waiting.
  const timer = setInterval(async () => {
    attempts += 1;
    try {
      const response = await fetch("/health", { cache: "no-store" });
      if (response.ok && !finished) {
        finished = true;
        clearInterval(timer);
        const data = await response.json();
        message("Agent снова работает: " + data.version);
        setBusy(false);
        setTimeout(() => location.reload(), POLL_MS);
        return;
      }
    } catch (error) {
      // Not back yet.
    }
    if (attempts > MAX_PROBES && !finished) {
      finished = true;
      clearInterval(timer);
      message(
        "Перезапуск занимает дольше обычного. Открой Agent из приложения или стартового скрипта."
      );
      setBusy(false);
    }
  }, POLL_MS);
}

async function stopAgent() {
  if (
    !confirm(
      "Остановить VORN Agent? Virized перестанет видеть локальный Agent, пока ты не запустишь его снова."
    )
  ) {
    return;
  }
  setBusy(true);
  try {
    await fetch("/v1/stop", { method: "POST" });
  } catch (error) {
    // The process may go away before it answers.
  }
  document.getElementById("stateText").textContent = "Stopping";
  message(
    "Agent останавливается. Для запуска открой VORN Agent из Applications/Start Menu или выполни scripts/start-agent.sh."
  );
}

async function checkWb() {
  const host = document.getElementById("wbHost").value.trim();
  const result = document.getElementById("wbResult");
  if (!host) {
    result.textContent = "Введи IP Wiren Board. Автоматически к реальному WB не подключаюсь.";
    return;
  }
  result.textContent = "Проверяю " + host + "...";
  try {
    const response = await fetch("/v1/preflight", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ host: host }),
    });
    // A refused check (status 400) is shown the same way as a finished one.
    const data = await response.json();
    result.textContent = JSON.stringify(data, null, 2);
  } catch (error) {
    result.textContent = errorText(error);
  }
}
