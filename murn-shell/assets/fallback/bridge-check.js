// The built-in page: one command through the bridge, and every event the shell sends.
(function () {
  var events = document.getElementById('events');
  var bridge = document.getElementById('bridge');

  window.__murn = {
    emit: function (name, payload) {
      var li = document.createElement('li');
      li.textContent = name + ' ' + JSON.stringify(payload);
      events.appendChild(li);
    },
  };

  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murn;
  if (!handler) {
    bridge.textContent = 'The command bridge is not available.';
    return;
  }
  handler
    .postMessage({ cmd: 'ui_note', args: { message: 'The built-in page is up' } })
    .then(function (answer) {
      bridge.textContent = 'The native side answered: ' + JSON.stringify(answer);
      bridge.dataset.state = 'answered';
    })
    .catch(function (text) {
      bridge.textContent = 'The native side refused: ' + text;
      bridge.dataset.state = 'refused';
    });
})();
